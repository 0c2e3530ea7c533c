/*
 * Builds the paths of a run's crash files, turns its marker into one JSON line and back, and finds
 * the root of the program's bundle. Writing goes from serialize_run_marker into replace_file;
 * reading goes through the strict parser, then looks each key up in a key table, and ends in
 * either a whole marker or a message. The key table, the enum of field numbers and the reader's
 * bit mask are tied together by position, so a new member has to go into the table, the enum, the
 * writer and the reader in step. Nothing here takes a lock, so callers that share a marker between
 * threads must hold one around these calls.
 */
#include "tellvane/client/src/run_marker.hpp"

#include <unistd.h>

#include <array>
#include <cstdlib>

#include <boost/json/object.hpp>

#include "kl/core/fsl/replace_file.hpp"
#include "kl/js/json.hpp"
#include "kl/js/stringify.hpp"
#include "kl/js/strict_json.hpp"
#include "kl/js/utf16.hpp"

namespace tellvane {

namespace fs = std::filesystem;
namespace json = boost::json;

namespace {

// The members in the order of the line; a key's field number is its place here + 1.
constexpr std::array<std::string_view, 16> kMarkerKeys = {
    "started",     "updated",        "release",        "environment", "bundle_root", "sid",
    "status",      "errors",         "session_number", "session_started", "session_end", "waiting",
    "crash_event_id", "fallback_sid", "panic_at",      "panic_opened"};

// Counts on from 1 in the order of kMarkerKeys, so kSid is 6 because "sid" is the sixth key; 0
// stays free for an unknown key. A name put into only one of the two lists would shift every later
// field onto the wrong member.
enum MarkerField : int {
  kStarted = 1, kUpdated, kRelease, kEnvironment, kBundleRoot, kSid, kStatus, kErrors, kSessionNumber,
  kSessionStarted, kSessionEnd, kWaiting, kCrashEventId, kFallbackSid, kPanicAt, kPanicOpened
};

// An absent text is written as null instead of being left out, so each line carries all 16
// members; the reader turns null back into an absent value.
json::value optional_text_value(const std::optional<std::string>& text) {
  return text ? json::value(*text) : json::value(nullptr);
}

// null keeps an absent number apart from a stored 0, which is a value of its own.
json::value optional_integer_value(const std::optional<std::uint64_t>& number) {
  return number ? json::value(*number) : json::value(nullptr);
}

// The error_code overload does not throw when a removal is refused, so remove_run_files can go on
// to its next path.
void remove_crash_file(const fs::path& path) {
  std::error_code ignored;
  fs::remove(path, ignored);
}

}  // namespace

// Every other text, the empty one included, counts as closed, and mirror_session_update treats a
// closed session as final.
bool is_open_status(std::string_view status) { return status == "ok" || status == "errored"; }

fs::path running_folder(const fs::path& data_folder) { return data_folder / "running"; }
fs::path crashes_folder(const fs::path& data_folder) { return data_folder / "crashes"; }

// The run id goes into the name unchanged. It must hold no "." or run_id_of_file_name could not
// get it back; the ids of format_run_id are digits around one hyphen.
fs::path crash_dump_path(const fs::path& data_folder, std::string_view run_id) {
  return crashes_folder(data_folder) / (std::string(run_id) + ".dmp");
}
fs::path converting_dump_path(const fs::path& data_folder, std::string_view run_id) {
  return crashes_folder(data_folder) / (std::string(run_id) + ".dmp.converting");
}
fs::path run_marker_path(const fs::path& data_folder, std::string_view run_id) {
  return running_folder(data_folder) / (std::string(run_id) + ".json");
}
fs::path terminated_marker_path(const fs::path& data_folder, std::string_view run_id) {
  return running_folder(data_folder) / (std::string(run_id) + ".terminated");
}

// "0000000000005-42.dmp.converting" gives "0000000000005-42"; without a "." find returns npos and
// substr keeps the whole name. The result points into the text behind `name` and must not outlive
// it.
std::string_view run_id_of_file_name(std::string_view name) { return name.substr(0, name.find('.')); }

// A boost::json object keeps its members in the order of insertion, so the order of these
// assignments fixes the order in the line and should stay that of kMarkerKeys.
std::string serialize_run_marker(const RunMarker& marker) {
  json::object object;
  object["started"] = marker.started;
  object["updated"] = marker.updated;
  object["release"] = marker.release;
  object["environment"] = marker.environment;
  object["bundle_root"] = optional_text_value(marker.bundle_root);
  object["sid"] = optional_text_value(marker.sid);
  object["status"] = marker.status;
  object["errors"] = marker.errors;
  object["session_number"] = optional_integer_value(marker.session_number);
  object["session_started"] = optional_integer_value(marker.session_started);
  object["session_end"] = optional_integer_value(marker.session_end);
  object["waiting"] = marker.waiting;
  object["crash_event_id"] = marker.crash_event_id;
  object["fallback_sid"] = marker.fallback_sid;
  object["panic_at"] = optional_integer_value(marker.panic_at);
  object["panic_opened"] = optional_text_value(marker.panic_opened);
  return ovik_kl::js::js_stringify(object);
}

// The temporary name is the marker's path plus ".tmp", which remove_run_files builds in the same
// way; change both together. Two writers of one path would share that name, so the run state calls
// this under its lock.
std::error_code write_run_marker(ovik_kl::core::fsl::FileOps& ops, const fs::path& path, const RunMarker& marker) {
  ovik_kl::core::fsl::ReplaceFileOptions options;
  options.temp_path = path.string() + ".tmp";
  options.mode = 0600;
  // The marker changes every 30 s while a window is up; it is not worth a disk flush.
  options.sync_file = false;
  options.sync_folder = false;
  return ovik_kl::core::fsl::replace_file(ops, path.string(), serialize_run_marker(marker), options);
}

std::error_code write_run_marker(const fs::path& path, const RunMarker& marker) {
  return write_run_marker(*ovik_kl::core::fsl::posix_file_ops(), path, marker);
}

// "started" gives 1, "panic_opened" gives 16, and "Started" gives 0.
int session_state_key_field(std::string_view key) {
  // An exact byte compare: no case folding, no trimming, no prefix.
  for (std::size_t i = 0; i < kMarkerKeys.size(); ++i) {
    if (kMarkerKeys[i] == key) return static_cast<int>(i) + 1;
  }
  return 0;
}

// The marker is returned only at the very end, so a caller never sees a partly filled one. An
// unknown key is skipped before any check of its value, so a file with extra members still reads.
// An empty object passes the parser but fails at the end because "started" is missing.
std::expected<RunMarker, std::string> parse_run_marker(std::string_view bytes) {
  auto parsed = ovik_kl::js::parse_strict_json(bytes);
  if (!parsed) return std::unexpected(parsed.error().message);
  if (!parsed->is_object()) return std::unexpected(std::string("the marker is no object"));
  RunMarker marker;
  // Bit n stands for field number n. The highest field is 16, so a 32-bit unsigned has room, and
  // bit 0 stays unused.
  unsigned seen = 0;
  auto wrong = [](std::string_view key) { return std::unexpected("the member `" + std::string(key) + "` has the wrong type"); };
  for (const auto& member : parsed->as_object()) {
    const int field = session_state_key_field(member.key());
    if (field == 0) continue;
    const unsigned bit = 1u << field;
    if ((seen & bit) != 0) return std::unexpected("duplicate field `" + std::string(member.key()) + "`");
    seen |= bit;
    const json::value& value = member.value();
    auto integer = [&]() { return ovik_kl::js::as_non_negative_integer(value); };
    auto text = [&]() -> std::optional<std::string> {
      if (!value.is_string()) return std::nullopt;
      return std::string(value.as_string());
    };
    switch (field) {
      // These three are required numbers: whatever as_non_negative_integer turns down ends the
      // read.
      case kStarted: case kUpdated: case kErrors: {
        const auto number = integer();
        if (!number) return wrong(member.key());
        (field == kStarted ? marker.started : field == kUpdated ? marker.updated : marker.errors) = *number;
        break;
      }
      // null is no string and is refused here, unlike in the optional members below.
      case kRelease: case kEnvironment: case kStatus: case kCrashEventId: case kFallbackSid: {
        auto got = text();
        if (!got) return wrong(member.key());
        std::string& target = field == kRelease       ? marker.release
                              : field == kEnvironment ? marker.environment
                              : field == kStatus      ? marker.status
                              : field == kCrashEventId ? marker.crash_event_id
                                                      : marker.fallback_sid;
        target = std::move(*got);
        break;
      }
      case kBundleRoot: case kSid: case kPanicOpened: {
        std::optional<std::string>& target =
            field == kBundleRoot ? marker.bundle_root : field == kSid ? marker.sid : marker.panic_opened;
        // null leaves the member absent, yet its bit is already set, so a second "sid" after a
        // null one still counts as a duplicate.
        if (value.is_null()) break;
        target = text();
        if (!target) return wrong(member.key());
        break;
      }
      case kSessionNumber: case kSessionStarted: case kSessionEnd: case kPanicAt: {
        std::optional<std::uint64_t>& target = field == kSessionNumber    ? marker.session_number
                                               : field == kSessionStarted ? marker.session_started
                                               : field == kSessionEnd     ? marker.session_end
                                                                          : marker.panic_at;
        if (value.is_null()) break;
        target = integer();
        if (!target) return wrong(member.key());
        break;
      }
      case kWaiting:
        if (!value.is_bool()) return wrong(member.key());
        marker.waiting = value.as_bool();
        break;
      default: break;
    }
  }
  // These eight must be present. The optional members and "waiting" may be missing and then keep
  // the defaults of RunMarker, so "waiting" reads as false.
  for (const int required : {kStarted, kUpdated, kRelease, kEnvironment, kStatus, kErrors, kCrashEventId, kFallbackSid}) {
    if ((seen & (1u << required)) == 0) {
      // A field number less 1 is its place in the table: kErrors is 8 and kMarkerKeys[7] is
      // "errors".
      return std::unexpected("the member `" + std::string(kMarkerKeys[required - 1]) + "` is missing");
    }
  }
  return marker;
}

// A file that is not there stops nothing, so the call can be repeated after a removal that got
// only part of the way.
void remove_run_files(const fs::path& data_folder, std::string_view run_id) {
  const fs::path marker = run_marker_path(data_folder, run_id);
  remove_crash_file(marker.string() + ".tmp");
  remove_crash_file(marker);
  remove_crash_file(terminated_marker_path(data_folder, run_id));
  remove_crash_file(crash_dump_path(data_folder, run_id));
  remove_crash_file(converting_dump_path(data_folder, run_id));
}

// An APPDIR that is set and not empty decides alone, without a look at the executable:
// "/opt/demo//" gives "/opt/demo".
std::optional<std::string> bundle_root_from(const char* appdir, const std::optional<fs::path>& executable) {
  if (appdir != nullptr && *appdir != '\0') {
    std::string root = ovik_kl::js::to_valid_utf8(appdir);
    while (!root.empty() && root.back() == '/') root.pop_back();
    return root;
  }
  if (!executable) return std::nullopt;
  // Walks up from the executable itself: "/opt/Demo.app/bin/demo" tries "demo", then "bin", then
  // "Demo.app", and returns "/opt/Demo.app". An outer folder with the same extension is not
  // reached.
  for (fs::path at = *executable; !at.empty(); at = at.parent_path()) {
    const std::string name = at.filename().string();
    const std::size_t dot = name.rfind('.');
    // Only the last dot counts, so "demo.app.old" is no match, and neither is a folder named just
    // ".app", whose dot comes first. The case must match too.
    if (dot != std::string::npos && dot != 0 && name.substr(dot + 1) == "app") {
      return ovik_kl::js::to_valid_utf8(at.string());
    }
    // The root folder is its own parent, so without this test the walk would never end there; a
    // relative path ends by becoming empty.
    if (at == at.parent_path()) break;
  }
  return std::nullopt;
}

// On Linux /proc/self/exe is a link to the running executable. When it cannot be read, APPDIR
// alone decides.
std::optional<std::string> find_bundle_root() {
  std::optional<fs::path> executable;
  std::error_code error;
  fs::path self = fs::read_symlink("/proc/self/exe", error);
  if (!error) executable = std::move(self);
  return bundle_root_from(std::getenv("APPDIR"), executable);
}

}  // namespace tellvane
