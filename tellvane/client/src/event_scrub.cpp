/*
 * Rebuilds an error event as a new JSON object by copying chosen members, so a member nothing here
 * reads cannot reach the result. scrub_event drives this: it checks the event id, derives a web
 * flag from the platform and hands that flag to the exception and message steps. The part
 * functions read the input without changing it, and leave out a member of an unexpected JSON kind
 * or use a fallback. When the tree is complete, scrub_all_strings runs over it and fit_event_size
 * cuts it last, because redaction can change text lengths.
 */
#include "tellvane/client/src/event_scrub.hpp"

#include <algorithm>
#include <vector>

#include <boost/json/array.hpp>
#include <boost/json/string.hpp>

#include "kl/js/ascii_space.hpp"
#include "kl/js/json.hpp"
#include "kl/js/stringify.hpp"
#include "tellvane/events/code_id.hpp"
#include "tellvane/events/loaded_images.hpp"

namespace tellvane {

namespace json = boost::json;

namespace {

constexpr std::size_t kMaxLogBreadcrumbs = 50;
constexpr std::size_t kMaxFingerprints = 10;

const json::value* member(const json::object& object, std::string_view key) { return object.if_contains(key); }

// A missing key and a value of another kind both give null, so callers need one check. The pointer
// refers into `object` and must not outlive it. The two lookups below work the same way.
const json::string* text_member(const json::object& object, std::string_view key) {
  const json::value* v = object.if_contains(key);
  return v != nullptr && v->is_string() ? &v->as_string() : nullptr;
}

const json::object* object_member(const json::object& object, std::string_view key) {
  const json::value* v = object.if_contains(key);
  return v != nullptr && v->is_object() ? &v->as_object() : nullptr;
}

const json::array* array_member(const json::object& object, std::string_view key) {
  const json::value* v = object.if_contains(key);
  return v != nullptr && v->is_array() ? &v->as_array() : nullptr;
}

bool is_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// 32 hex digits, or the hyphenated 8-4-4-4-12 form; either case.
bool is_event_id(std::string_view id) {
  if (id.size() == 32) return std::all_of(id.begin(), id.end(), is_hex);
  if (id.size() != 36) return false;
  for (std::size_t i = 0; i < id.size(); ++i) {
    // Groups of 8, 4, 4, 4 and 12 digits put the hyphens at 8, 8+5 = 13, 13+5 = 18 and 18+5 = 23.
    const bool hyphen_place = i == 8 || i == 13 || i == 18 || i == 23;
    if (hyphen_place ? id[i] != '-' : !is_hex(id[i])) return false;
  }
  return true;
}

// An absent text leaves the key out altogether instead of writing a null.
void insert_text_if_present(json::object& out, std::string_view key, const std::optional<std::string>& text) {
  if (text) out[key] = *text;
}

std::optional<std::string> short_text_of(const ScrubContext& context, const json::object& in, std::string_view key,
                                         std::size_t cap) {
  const json::string* text = text_member(in, key);
  if (text == nullptr) return std::nullopt;
  return scrub_short_text(context, *text, cap);
}

// A number copied as it is, or a text as a short text of `cap`.
void insert_timestamp(const ScrubContext& context, json::object& out, const json::object& in) {
  const json::value* v = member(in, "timestamp");
  if (v == nullptr) return;
  // A number needs no redaction. Any other kind than number or text leaves the timestamp out.
  if (v->is_number()) {
    out["timestamp"] = *v;
  } else if (v->is_string()) {
    out["timestamp"] = scrub_short_text(context, v->as_string(), 64);
  }
}

std::string last_component(std::string_view path) {
  const std::size_t slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

// The rest after dropping `count` leading components; the whole rest when fewer.
std::string drop_components(std::string_view rest, std::size_t count) {
  std::string_view kept = rest;
  for (std::size_t i = 0; i < count; ++i) {
    const std::size_t slash = kept.find('/');
    if (slash == std::string_view::npos) return std::string(rest);
    kept = kept.substr(slash + 1);
  }
  return std::string(kept);
}

// Brings a configured folder to the form frame paths are compared in: "C:\src\" becomes "C:/src".
// The root "/" becomes empty, which frame_file_name takes as no root at all.
std::string slashed_root(std::string_view text) {
  std::string out(text);
  std::replace(out.begin(), out.end(), '\\', '/');
  while (!out.empty() && out.back() == '/') out.pop_back();
  return out;
}

// Tries "message" before "logentry", and within an object "formatted" before "message". A key
// whose value is neither text nor object, or an object without either text, does not end the
// search: the next key still gets its turn.
std::optional<std::string> message_text(const json::object& event) {
  for (const std::string_view key : {"message", "logentry"}) {
    const json::value* v = member(event, key);
    if (v == nullptr) continue;
    if (v->is_string()) return std::string(v->as_string());
    if (!v->is_object()) continue;
    if (const json::string* t = text_member(v->as_object(), "formatted")) return std::string(*t);
    if (const json::string* t = text_member(v->as_object(), "message")) return std::string(*t);
  }
  return std::nullopt;
}

json::array scrub_breadcrumb_list(const ScrubContext& context, const json::object& event) {
  const json::value* crumbs = member(event, "breadcrumbs");
  const json::array* list = nullptr;
  // Both shapes are accepted: an object with a "values" list, or the bare list itself.
  if (crumbs != nullptr && crumbs->is_object()) list = array_member(crumbs->as_object(), "values");
  if (crumbs != nullptr && crumbs->is_array()) list = &crumbs->as_array();
  json::array out;
  if (list == nullptr) return out;
  std::vector<const json::value*> logs;
  for (const json::value& crumb : *list) {
    if (!crumb.is_object()) continue;
    const json::string* type = text_member(crumb.as_object(), "type");
    if (type != nullptr && *type == "log") logs.push_back(&crumb);
  }
  // The list's last entries are the ones kept: with 70 log breadcrumbs, skip is 20 and entries 20
  // to 69 are scrubbed. Counting after the type filter keeps other breadcrumbs from using up the
  // places.
  const std::size_t skip = logs.size() > kMaxLogBreadcrumbs ? logs.size() - kMaxLogBreadcrumbs : 0;
  for (std::size_t i = skip; i < logs.size(); ++i) out.push_back(scrub_breadcrumb(context, *logs[i]));
  return out;
}

// Builds the three contexts from scratch. The os name falls back to the client's own, while a
// missing version or arch is left out. The "tellvane" part is filled from the ScrubContext alone,
// so a context of that name in the input is ignored.
json::object scrub_contexts(const ScrubContext& context, const json::object& event) {
  const json::object* contexts = object_member(event, "contexts");
  const json::object* os = contexts != nullptr ? object_member(*contexts, "os") : nullptr;
  const json::object* device = contexts != nullptr ? object_member(*contexts, "device") : nullptr;
  json::object os_out;
  const json::string* os_name = os != nullptr ? text_member(*os, "name") : nullptr;
  os_out["name"] = os_name != nullptr ? scrub_short_text(context, *os_name, 32) : context.os_name;
  if (os != nullptr) insert_text_if_present(os_out, "version", short_text_of(context, *os, "version", 32));
  json::object device_out;
  if (device != nullptr) insert_text_if_present(device_out, "arch", short_text_of(context, *device, "arch", 16));
  json::object own;
  own["install_id"] = context.install_id;
  if (context.context_provider) {
    // One snapshot serves the three fields below, so they are not gathered by separate calls.
    const ContextSnapshot snapshot = context.context_provider->snapshot();
    auto cut = [](const std::optional<std::string>& t) -> std::optional<std::string> {
      if (!t) return std::nullopt;
      return cap_chars(*t, 64);
    };
    insert_text_if_present(own, "engine_stage", cut(snapshot.engine_stage));
    insert_text_if_present(own, "running_job", cut(snapshot.running_job));
    insert_text_if_present(own, "screen", cut(snapshot.screen));
  }
  json::object out;
  out["os"] = std::move(os_out);
  out["device"] = std::move(device_out);
  out["tellvane"] = std::move(own);
  return out;
}


// Keeps a single image, and only when it has both a usable code id and a usable address range;
// otherwise the event gets no debug_meta at all.
std::optional<json::object> scrub_debug_meta(const ScrubContext& context, const json::object& event) {
  const json::object* meta = object_member(event, "debug_meta");
  const json::array* images = meta != nullptr ? array_member(*meta, "images") : nullptr;
  if (images == nullptr) return std::nullopt;
  const json::object* picked = nullptr;
  if (context.own_image_only) {
    // The address of a function in this code lies inside the image it was loaded with, so the
    // entry whose range holds it is the client's own. The end is exclusive: for a range of 0x1000
    // to 0x1200, address 0x1200 belongs to the next image. If no entry matches, none is picked.
    const std::uint64_t own = own_code_address();
    for (const json::value& image : *images) {
      if (!image.is_object()) continue;
      const auto range = parse_image_range(image.as_object());
      if (range && own >= range->first && own < range->second) {
        picked = &image.as_object();
        break;
      }
    }
  } else if (!images->empty() && images->front().is_object()) {
    picked = &images->front().as_object();
  }
  if (picked == nullptr) return std::nullopt;
  const json::string* code_id_text = text_member(*picked, "code_id");
  if (code_id_text == nullptr) return std::nullopt;
  const auto code_id = events::normalize_code_id(*code_id_text);
  // Parsed again here because the first-image branch picks an entry without looking at its range.
  const auto range = parse_image_range(*picked);
  if (!code_id || !range) return std::nullopt;
  json::object image;
  const json::string* type = text_member(*picked, "type");
  image["type"] = type != nullptr && (*type == "elf" || *type == "macho") ? std::string_view(*type) : "elf";
  image["code_id"] = *code_id;
  image["image_addr"] = events::hex_address(range->first);
  image["image_size"] = range->second - range->first;
  const json::string* arch = text_member(*picked, "arch");
  image["arch"] = arch != nullptr ? cap_chars(*arch, 16) : std::string("aarch64");
  const json::value* file = member(*picked, "code_file");
  if (file == nullptr) file = member(*picked, "name");
  if (file != nullptr && file->is_string()) {
    const std::string_view path = file->as_string();
    // Only the file's own name is kept, since its folders can name a user. Both separators count,
    // so "C:\app\libx.so" gives "libx.so".
    const std::size_t cut = path.find_last_of("/\\");
    image["code_file"] = cap_chars(cut == std::string_view::npos ? path : path.substr(cut + 1), 300);
  }
  return json::object{{"images", json::array{std::move(image)}}};
}

// The size rule: breadcrumbs go first, then the middle of the longest frame list
// (the later one on a tie), then exception values down to two.
void fit_event_size(json::object& event) {
  std::size_t size = json_text_size(event);
  if (size <= kMaxEventTextBytes) return;
  ovik_kl::js::stable_erase(event, "breadcrumbs");
  // Each round measures the event again and looks up the longest list anew, because the previous
  // cut changed both. At least one element goes per round, so the loop ends.
  for (;;) {
    size = json_text_size(event);
    if (size <= kMaxEventTextBytes) return;
    json::array* values = nullptr;
    if (json::value* exception = event.if_contains("exception"); exception != nullptr && exception->is_object()) {
      if (json::value* v = exception->as_object().if_contains("values"); v != nullptr && v->is_array()) {
        values = &v->as_array();
      }
    }
    if (values == nullptr) return;
    json::array* longest = nullptr;
    for (json::value& value : *values) {
      if (!value.is_object()) continue;
      json::value* stacktrace = value.as_object().if_contains("stacktrace");
      if (stacktrace == nullptr || !stacktrace->is_object()) continue;
      json::value* frames = stacktrace->as_object().if_contains("frames");
      if (frames == nullptr || !frames->is_array()) continue;
      // Using >= instead of > is what makes the later list win a tie.
      if (longest == nullptr || frames->as_array().size() >= longest->size()) longest = &frames->as_array();
    }
    json::array* list = nullptr;
    std::size_t lower_bound = 0;
    if (longest != nullptr && !longest->empty()) {
      list = longest;
    } else if (values->size() >= 3) {
      list = values;
      lower_bound = 2;
    } else {
      return;
    }
    const std::size_t n = list->size();
    const std::size_t excess = size - kMaxEventTextBytes;
    // Estimates how many elements cover the excess. With 10 frames of 50000 bytes in a 120000-byte
    // event, the average is 5000 and the excess 20000, so 20000 / 5000 + 1 = 5 frames go. head is
    // (10 - 5) / 2 = 2, which erases frames 2 to 6 and keeps 0, 1, 7, 8 and 9. The minimum of 1
    // avoids a division by zero; an estimate that falls short is made up in the next round.
    const std::size_t average = std::max<std::size_t>(1, json_text_size(*list) / n);
    const std::size_t remove = std::min(n - lower_bound, excess / average + 1);
    const std::size_t head = (n - remove) / 2;
    list->erase(list->begin() + static_cast<std::ptrdiff_t>(head),
                list->begin() + static_cast<std::ptrdiff_t>(head + remove));
  }
}

}  // namespace

std::uintptr_t own_code_address() { return reinterpret_cast<std::uintptr_t>(&own_code_address); }

std::size_t json_text_size(const json::value& value) { return ovik_kl::js::js_stringify_size(value); }

// Gives a half-open range: "0x1000" with size 512 yields 4096 and 4608. The address must be a text
// with a lowercase "0x" and at least one digit.
std::optional<std::pair<std::uint64_t, std::uint64_t>> parse_image_range(const json::object& image) {
  const json::string* addr = text_member(image, "image_addr");
  if (addr == nullptr || addr->size() < 3 || !addr->starts_with("0x")) return std::nullopt;
  std::uint64_t address = 0;
  for (std::size_t i = 2; i < addr->size(); ++i) {
    const char c = (*addr)[i];
    if (!is_hex(c)) return std::nullopt;
    // Tested before the shift: once any of the top four bits is set, another digit would push them
    // out. Leading zeros therefore do no harm, however many there are.
    if (address >> 60 != 0) return std::nullopt;
    // Setting bit 0x20 turns an upper-case letter into its lower-case form, so 'C' and 'c' both
    // give 12. is_hex has already ruled out other characters.
    const unsigned digit = c <= '9' ? static_cast<unsigned>(c - '0') : static_cast<unsigned>((c | 0x20) - 'a' + 10);
    address = address << 4 | digit;
  }
  const json::value* size_value = member(image, "image_size");
  if (size_value == nullptr) return std::nullopt;
  const auto size = ovik_kl::js::as_non_negative_integer(*size_value);
  // The subtraction form tests for overflow without causing it; address + *size could wrap round
  // to a small end.
  if (!size || *size == 0 || address > UINT64_MAX - *size) return std::nullopt;
  return std::pair{address, address + *size};
}

// Shortens a native frame's path so that build folders and user names stay out. The order of the
// attempts matters: source root, package caches, compiler sources, and last the bare file name. A
// web name is returned unchanged.
std::optional<std::string> frame_file_name(const ScrubContext& context, const json::object& frame, bool web) {
  const char* first = web ? "filename" : "abs_path";
  const char* second = web ? "abs_path" : "filename";
  const json::value* chosen = member(frame, first);
  // The second key is tried only when the first is missing. A first key that is present but no
  // text gives no name.
  if (chosen == nullptr) chosen = member(frame, second);
  if (chosen == nullptr || !chosen->is_string()) return std::nullopt;
  if (web) return std::string(chosen->as_string());
  std::string path(chosen->as_string());
  std::replace(path.begin(), path.end(), '\\', '/');
  const std::string root = slashed_root(context.source_root);
  if (!root.empty()) {
    const std::string home = context.home_dir ? slashed_root(*context.home_dir) : std::string();
    // If the home folder lies inside the source root, stripping the root would leave the user's
    // folder in the name: root "/home" would turn "/home/user/x.cpp" into "user/x.cpp". Such paths
    // go on to the rules below and may end as "x.cpp".
    const bool root_holds_home = context.home_dir && (home == root || home.starts_with(root + "/"));
    // The slash test keeps root "/src/app" from matching "/src/app2/x.cpp". The length test comes
    // first, so the index is in range and the remainder is not empty.
    if (!root_holds_home && path.size() > root.size() + 1 && path.starts_with(root) && path[root.size()] == '/') {
      return path.substr(root.size() + 1);
    }
  }
  // The marker may stand anywhere in the path, as it follows a home folder:
  // "/home/user/.conan2/p/abc1/zlib/inflate.c" gives "zlib/inflate.c".
  if (const std::size_t at = path.find(kRegistrySourceMarker); at != std::string::npos) {
    return drop_components(std::string_view(path).substr(at + kRegistrySourceMarker.size()), 1);
  }
  // Two folders go here: "/home/user/.cache/CPM/fmt/1a2b/src/os.cc" gives "src/os.cc".
  if (const std::size_t at = path.find(kCheckoutCacheMarker); at != std::string::npos) {
    return drop_components(std::string_view(path).substr(at + kCheckoutCacheMarker.size()), 2);
  }
  if (path.starts_with(kCompilerSourcePrefix)) {
    return drop_components(std::string_view(path).substr(kCompilerSourcePrefix.size()), 1);
  }
  return last_component(path);
}

json::object scrub_frame(const ScrubContext& context, const json::object& frame, bool web) {
  json::object out;
  insert_text_if_present(out, "function", short_text_of(context, frame, "function", 300));
  insert_text_if_present(out, "module", short_text_of(context, frame, "module", 300));
  // The path is shortened before the cap of 300 applies, so long build folders do not use up the
  // room for the file name.
  if (const auto name = frame_file_name(context, frame, web)) out["filename"] = scrub_short_text(context, *name, 300);
  for (const std::string_view key : {"lineno", "colno"}) {
    const json::value* v = member(frame, key);
    if (v == nullptr) continue;
    // A negative or fractional number is left out, not rounded.
    if (const auto n = ovik_kl::js::as_non_negative_integer(*v)) out[key] = *n;
  }
  if (const json::value* v = member(frame, "in_app"); v != nullptr && v->is_bool()) out["in_app"] = v->as_bool();
  insert_text_if_present(out, "instruction_addr", short_text_of(context, frame, "instruction_addr", 32));
  return out;
}

json::object scrub_exception_value(const ScrubContext& context, const json::object& exception, bool web) {
  json::object out;
  if (const json::string* type = text_member(exception, "type")) {
    std::string t = scrub_short_text(context, *type, 200);
    // Cuts the type at its first double quote, so quoted data does not become part of it:
    // `ParseError "abc"` becomes `ParseError` once the space left at the end is trimmed. A type
    // that starts with the quote ends up empty and is left out.
    if (const std::size_t quote = t.find('"'); quote != std::string::npos) t.resize(quote);
    t.resize(ovik_kl::js::trim_ascii_end(t, ovik_kl::js::kCLocaleSpace).size());
    if (!t.empty()) out["type"] = t;
  }
  if (const json::string* value = text_member(exception, "value")) out["value"] = scrub_text(context, *value, web);
  json::object mechanism;
  if (const json::object* in = object_member(exception, "mechanism")) {
    insert_text_if_present(mechanism, "type", short_text_of(context, *in, "type", 64));
    if (const json::value* handled = member(*in, "handled"); handled != nullptr && handled->is_bool()) {
      // A web exception counts as handled whatever the input says; a native one keeps its own
      // flag. The line after this block adds the flag for web events that had no mechanism or no
      // boolean in it.
      mechanism["handled"] = web ? true : handled->as_bool();
    }
  }
  if (web && !mechanism.contains("handled")) mechanism["handled"] = true;
  if (!mechanism.empty()) out["mechanism"] = std::move(mechanism);
  if (const json::object* stacktrace = object_member(exception, "stacktrace")) {
    if (const json::array* frames = array_member(*stacktrace, "frames")) {
      json::array kept;
      for (const json::value& frame : *frames) {
        if (frame.is_object()) kept.push_back(scrub_frame(context, frame.as_object(), web));
      }
      out["stacktrace"] = json::object{{"frames", std::move(kept)}};
    }
  }
  return out;
}

json::object scrub_breadcrumb(const ScrubContext& context, const json::value& breadcrumb) {
  json::object out;
  if (!breadcrumb.is_object()) return out;
  const json::object& in = breadcrumb.as_object();
  insert_timestamp(context, out, in);
  insert_text_if_present(out, "category", short_text_of(context, in, "category", 64));
  insert_text_if_present(out, "level", short_text_of(context, in, "level", 16));
  if (const json::string* message = text_member(in, "message")) {
    // The message is redacted at full length and cut afterwards. Cutting first could split a
    // secret at the limit and leave a piece that is no longer recognised.
    out["message"] = cap_chars(scrub_text(context, *message, false), 300);
  }
  return out;
}

// Returns nothing only for a non-object or a bad event id; other bad members are dropped or
// replaced, so the event itself survives.
std::optional<json::object> scrub_event(const ScrubContext& context, const json::value& input) {
  if (!input.is_object()) return std::nullopt;
  const json::object& event = input.as_object();
  const json::string* id = text_member(event, "event_id");
  if (id == nullptr || id->size() > 36 || !is_event_id(*id)) return std::nullopt;
  json::object out;
  out["event_id"] = *id;
  const json::string* platform_text = text_member(event, "platform");
  const std::string platform = platform_text != nullptr ? scrub_short_text(context, *platform_text, 32) : "native";
  // Compared after the platform text was scrubbed and capped, so the flag agrees with the platform
  // that is written out.
  const bool web = platform == "javascript";
  out["platform"] = platform;
  insert_timestamp(context, out, event);
  insert_text_if_present(out, "level", short_text_of(context, event, "level", 16));
  // Web events do not get to name their release or environment; both come from the context.
  const json::string* release = web ? nullptr : text_member(event, "release");
  out["release"] = release != nullptr ? scrub_short_text(context, *release, 64) : cap_chars(context.release, 64);
  const json::string* environment = web ? nullptr : text_member(event, "environment");
  out["environment"] =
      environment != nullptr ? scrub_short_text(context, *environment, 32) : cap_chars(context.environment, 32);
  if (const json::array* fingerprint = array_member(event, "fingerprint")) {
    json::array kept;
    for (const json::value& entry : *fingerprint) {
      // Counts kept texts, not input entries, so entries of another kind take up none of the ten
      // places.
      if (kept.size() == kMaxFingerprints) break;
      if (entry.is_string()) kept.push_back(json::string(scrub_short_text(context, entry.as_string(), 200)));
    }
    out["fingerprint"] = std::move(kept);
  }
  if (const json::object* exception = object_member(event, "exception")) {
    if (const json::array* values = array_member(*exception, "values")) {
      json::array kept;
      for (const json::value& value : *values) {
        if (value.is_object()) kept.push_back(scrub_exception_value(context, value.as_object(), web));
      }
      out["exception"] = json::object{{"values", std::move(kept)}};
    }
  }
  if (const auto message = message_text(event)) out["message"] = scrub_text(context, *message, web);
  if (json::array crumbs = scrub_breadcrumb_list(context, event); !crumbs.empty()) {
    out["breadcrumbs"] = json::object{{"values", std::move(crumbs)}};
  }
  out["contexts"] = scrub_contexts(context, event);
  if (auto meta = scrub_debug_meta(context, event)) out["debug_meta"] = std::move(*meta);
  json::value whole(std::move(out));
  // Covers the finished tree, including texts put in without scrub_short_text, such as the
  // context's release and the snapshot fields.
  scrub_all_strings(context, whole);
  json::object rebuilt = std::move(whole.as_object());
  fit_event_size(rebuilt);
  return rebuilt;
}

}  // namespace tellvane
