/*
 * Decides what an earlier run's marker and dump amount to, and serializes an envelope with an
 * event, a session update, both, or nothing. The dump is first claimed by a rename, then
 * converted; the result becomes one Outcome, and that Outcome together with the marker's session
 * fields picks the session's status, end time and error count. The file system is the only state
 * kept between launches: a dump still under its converting name tells the next launch that an
 * attempt was begun. Marker and crash times in whole seconds are scaled to milliseconds before
 * they are compared or sent.
 */
#include "tellvane/client/src/crash_events.hpp"

#include <sys/stat.h>

#include <chrono>
#include <limits>

#include "kl/core/dispatcher.hpp"
#include "kl/core/trace.hpp"
#include "kl/js/stringify.hpp"
#include "tellvane/client/src/outbox_envelope.hpp"
#include "tellvane/client/src/run_marker.hpp"
#include "tellvane/client/src/session_update.hpp"
#include "tellvane/client/src/uuid_text.hpp"
#include "tellvane/events/loaded_images.hpp"

namespace tellvane {

namespace crash_events_detail {

namespace json = boost::json;

constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

// Sums and products stop at the largest value instead of wrapping, so a huge time read from a
// marker or dump cannot turn into a small one and upset the comparisons below.
std::uint64_t add(std::uint64_t a, std::uint64_t b) { return a > kMax - b ? kMax : a + b; }
std::uint64_t times_1000(std::uint64_t a) { return a > kMax / 1000 ? kMax : a * 1000; }

// An absent or malformed id gives a new random one on each call, so the result is stored once per
// update.
std::string session_id(const std::optional<std::string>& text) {
  if (text) {
    if (auto parsed = canonical_uuid_text(*text)) return *parsed;
  }
  return ovik_kl::core::random_uuid_v4();
}

// Cuts at the first " / ": "EXC_SOFTWARE / 0x00010003" gives "EXC_SOFTWARE", while "SIGABRT" comes
// back whole.
std::string_view first_piece(std::string_view reason) {
  const std::size_t cut = reason.find(" / ");
  return cut == std::string_view::npos ? reason : reason.substr(0, cut);
}

// Fixed when this program is built, so it describes the build doing the reporting; the crashed
// image's own architecture travels separately in debug_meta.
const char* own_arch() {
#if defined(__aarch64__)
  return "aarch64";
#elif defined(__x86_64__)
  return "x86_64";
#elif defined(__i386__)
  return "x86";
#else
  return "unknown";
#endif
}

// Only handled can report a crash without an open session. Suppressed means an abort close to a
// recorded panic, which gets no event of its own. The two no_dump values differ in whether the run
// left a terminated marker.
enum class Outcome { handled, suppressed, no_dump_terminated, no_dump };

json::object event_head(const RunMarker& marker, std::uint64_t timestamp) {
  json::object event;
  event["event_id"] = marker.crash_event_id;
  event["platform"] = "native";
  event["level"] = "fatal";
  event["timestamp"] = timestamp;
  event["release"] = marker.release;
  event["environment"] = marker.environment;
  return event;
}

json::object native_crash_event(const RunMarker& marker, const CrashSummary& summary,
                                const std::vector<std::string>& prefixes) {
  json::object event = event_head(marker, summary.crash_time);
  json::array frames;
  // Walks the summary backwards, so its first frame becomes the event's last.
  for (auto it = summary.frames.rbegin(); it != summary.frames.rend(); ++it) frames.push_back(event_frame_json(*it, prefixes));
  std::string value = summary.reason;
  if (summary.crash_address) value += " at " + events::hex_address(*summary.crash_address);
  json::object exception;
  exception["type"] = std::string(first_piece(summary.reason));
  exception["value"] = value;
  exception["mechanism"] = json::object{{"type", "native_crash"}, {"handled", false}};
  exception["stacktrace"] = json::object{{"frames", std::move(frames)}};
  event["exception"] = json::object{{"values", json::array{std::move(exception)}}};
  json::object os;
  if (summary.os_version) os["version"] = *summary.os_version;
  else os["version"] = nullptr;
  event["contexts"] = json::object{{"os", std::move(os)}, {"device", json::object{{"arch", own_arch()}}}};
  if (summary.main_image) {
    const CrashImage& image = *summary.main_image;
    json::object entry;
    entry["type"] = image.type;
    entry["code_id"] = image.code_id;
    entry["image_addr"] = events::hex_address(image.image_addr);
    entry["image_size"] = image.image_size;
    entry["arch"] = image.arch;
    entry["code_file"] = image.code_file;
    event["debug_meta"] = json::object{{"images", json::array{std::move(entry)}}};
  }
  return event;
}

json::object unreadable_event(const RunMarker& marker, const std::string& error) {
  json::object event = event_head(marker, marker.updated);
  json::object exception;
  exception["type"] = "UnreadableCrashFile";
  exception["value"] = "the crash file could not be read: " + error;
  exception["mechanism"] = json::object{{"type", "native_crash"}, {"handled", false}};
  event["exception"] = json::object{{"values", json::array{std::move(exception)}}};
  event["contexts"] = json::object{{"device", json::object{{"arch", own_arch()}}}};
  return event;
}

}  // namespace crash_events_detail

// The sign is tested before the cast because a negative time would become an enormous unsigned
// one.
std::uint64_t file_mtime_secs(const std::filesystem::path& path, std::uint64_t fallback) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0 || info.st_mtim.tv_sec < 0) return fallback;
  return static_cast<std::uint64_t>(info.st_mtim.tv_sec);
}

// Peels one wrapper per pass, testing "<F as " before the bare "<", which would otherwise leave "F
// as " in front of the path. "<impl Tr for app::Job>::run" loses "<", then everything through "
// for ", and "app::Job>::run" is tested against the prefixes. An "impl " ends the peeling. An
// empty prefix matches every name; an empty list matches none.
bool function_in_app(std::string_view name, const std::vector<std::string>& prefixes) {
  for (;;) {
    if (name.starts_with("<F as ") && name.size() > 5) {
      name.remove_prefix(6);
    } else if (name.starts_with("_<")) {
      name.remove_prefix(2);
    } else if (name.starts_with("<")) {
      name.remove_prefix(1);
    } else {
      if (name.starts_with("impl ")) {
        name.remove_prefix(5);
        if (const std::size_t at = name.find(" for "); at != std::string_view::npos) name.remove_prefix(at + 5);
      }
      break;
    }
  }
  for (const std::string& prefix : prefixes) {
    if (name.starts_with(prefix)) return true;
  }
  return false;
}

boost::json::object event_frame_json(const CrashFrame& frame, const std::vector<std::string>& prefixes) {
  boost::json::object object;
  if (frame.function) {
    object["function"] = *frame.function;
    object["in_app"] = function_in_app(*frame.function, prefixes);
  } else {
    // Without a symbol the module and offset stand in for the name, and the summary's own in-app
    // default is kept because there is no function name to test.
    object["function"] = (frame.module.empty() ? std::string("unknown") : frame.module) + "+" + events::hex_address(frame.offset);
    object["in_app"] = frame.in_app_default;
  }
  object["instruction_addr"] = events::hex_address(frame.instruction_addr);
  if (!frame.module.empty()) object["module"] = frame.module;
  if (frame.source_path) object["abs_path"] = *frame.source_path;
  if (frame.line) object["lineno"] = *frame.line;
  return object;
}

std::optional<std::string> earlier_run_envelope(const ScanClientValues& client, const EarlierRun& run) {
  return earlier_run_envelope(client, run, [](const std::string& path, const BundleRoots& roots) {
    return convert_crash_file(path, roots);
  });
}

std::optional<std::string> earlier_run_envelope(const ScanClientValues& client, const EarlierRun& run,
                                                const CrashFileConverter& convert) {
  using namespace crash_events_detail;
  const RunMarker& marker = run.marker;
  const std::filesystem::path dump = crash_dump_path(client.data_folder, run.run_id);
  const std::filesystem::path converting = converting_dump_path(client.data_folder, run.run_id);

  std::optional<json::object> event;
  std::uint64_t crash_time = marker.updated;
  Outcome outcome;
  std::error_code error;
  // The converting name is checked before the rename. If conversion brings the process down, the
  // file stays under that name, and the next launch reports a crashed session without an event
  // instead of failing on the same dump again.
  if (std::filesystem::exists(converting, error)) {
    // An earlier launch began converting this dump and never finished: never again.
    crash_time = file_mtime_secs(converting, marker.updated);
    outcome = Outcome::handled;
  } else if (std::filesystem::rename(dump, converting, error); error) {
    // Any rename failure lands here, not just a missing dump.
    outcome = run.terminated ? Outcome::no_dump_terminated : Outcome::no_dump;
  } else {
    const auto began = std::chrono::steady_clock::now();
    const BundleRoots roots{marker.bundle_root, find_bundle_root()};
    auto summary = convert(converting.string(), roots);
    if (!summary) {
      crash_time = file_mtime_secs(converting, marker.updated);
      // The event is stamped with the marker's last update, while the session below uses the
      // dump's modification time.
      event = unreadable_event(marker, summary.error());
      outcome = Outcome::handled;
    } else {
      const auto elapsed =
          std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - began).count();
      ovik_kl::tracing_logger("tellvane_client::crashes")
          ->info("converted the crash file of an earlier launch in {} ms", elapsed);
      crash_time = summary->crash_time;
      const bool abort_like =
          first_piece(summary->reason) == "SIGABRT" || summary->reason == "EXC_SOFTWARE / 0x00010003";
      const std::uint64_t crash_ms = times_1000(crash_time);
      // Crash times are whole seconds, so a crash may seem to precede its panic by up to a second;
      // the added 1000 ms allows for that. With panic_at 100500, crash second 100 passes (101000 >
      // 100500 and 100000 < 105500), while 99 and 106 do not.
      if (abort_like && marker.panic_at && add(crash_ms, 1000) > *marker.panic_at &&
          crash_ms < add(*marker.panic_at, 5000)) {
        outcome = Outcome::suppressed;
      } else {
        event = native_crash_event(marker, *summary, client.in_app_prefixes);
        outcome = Outcome::handled;
      }
    }
  }

  std::optional<SessionUpdate> session;
  const bool open = marker.sid && is_open_status(marker.status);
  const std::uint64_t last = marker.session_end ? std::max(times_1000(marker.updated), *marker.session_end)
                                                : times_1000(marker.updated);
  const std::uint64_t base = marker.waiting && marker.session_end ? *marker.session_end : last;
  const std::uint64_t crash_ms = times_1000(crash_time);
  // A crash can extend the session at most 35 s past its last known moment. With last at 1000000,
  // a crash at second 1020 ends it at 1020000, and one at second 1100 at 1035000. A waiting
  // session ignores the crash time and keeps its base.
  const std::uint64_t crash_end = marker.waiting ? base : std::min(add(last, 35000), crash_ms);
  if (open) {
    std::string status;
    std::uint64_t end = base;
    std::uint64_t errors = marker.errors;
    switch (outcome) {
      case Outcome::no_dump:
        status = "abnormal";
        break;
      case Outcome::no_dump_terminated:
        status = "exited";
        break;
      case Outcome::handled:
        status = "crashed";
        end = crash_end;
        errors = std::max<std::uint64_t>(errors, 1);
        break;
      case Outcome::suppressed:
        end = crash_end;
        // If the panic itself opened this session, it closes as exited with its error count
        // unchanged; otherwise the abort counts as a crash with at least one error.
        if (marker.panic_opened && marker.panic_opened == marker.sid) {
          status = "exited";
        } else {
          status = "crashed";
          errors = std::max<std::uint64_t>(errors, 1);
        }
        break;
    }
    SessionUpdate update;
    update.sid = session_id(marker.sid);
    update.started_ms = marker.session_started ? *marker.session_started : times_1000(marker.started);
    // Keeps the end from falling before the start, so the duration below cannot be negative.
    update.timestamp_ms = std::max(update.started_ms, end);
    if (marker.session_started) {
      update.duration_s = static_cast<double>(update.timestamp_ms - *marker.session_started) / 1000.0;
    }
    update.status = status;
    update.errors = errors;
    update.release = marker.release;
    update.environment = marker.environment;
    update.window_session = marker.session_started.has_value();
    session = update;
  } else if (outcome == Outcome::handled) {
    // No session was open, so the crash gets one of its own that begins and ends at the crash
    // time, with a length of zero.
    SessionUpdate update;
    update.sid = session_id(marker.fallback_sid);
    update.started_ms = crash_ms;
    update.timestamp_ms = crash_ms;
    update.init = true;
    update.duration_s = 0.0;
    update.status = "crashed";
    update.errors = 1;
    update.release = marker.release;
    update.environment = marker.environment;
    session = update;
  }
  // Reached when no session was open and there was either no dump or a suppressed abort.
  if (!event && !session) return std::nullopt;
  std::vector<OutgoingItem> items;
  if (event) items.push_back({"event", ovik_kl::js::js_stringify(json::value(std::move(*event)))});
  if (session) items.push_back({"session", serialize_session_update(*session)});
  // Moving the object out above leaves the optional engaged, so this test still tells whether an
  // event was added.
  const json::value header = event ? json::value(json::object{{"event_id", marker.crash_event_id}}) : json::value(json::object{});
  return serialize_outbox_envelope(header, items);
}

}  // namespace tellvane
