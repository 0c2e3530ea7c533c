#pragma once
// Turning an earlier run into the envelope that reports it: its dump claimed, converted
// and written as a native-crash (or unreadable-file) event, and its open session closed
// with the status that fits what happened.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/object.hpp>

#include "tellvane/client/src/crash_scan.hpp"
#include "tellvane/native/crash_summary.hpp"

namespace tellvane {

/// The file's modification time in whole seconds, or `fallback` when it cannot be read
/// or lies before 1970.
std::uint64_t file_mtime_secs(const std::filesystem::path& path, std::uint64_t fallback);

/// Whether a frame named `function` is the program's own: "<F as ", "_<" and "<" are
/// peeled off the front, "impl " up to its first " for ", then the prefixes are tested.
bool function_in_app(std::string_view function, const std::vector<std::string>& in_app_prefixes);

/// The JSON object of one event frame.
boost::json::object event_frame_json(const CrashFrame& frame, const std::vector<std::string>& in_app_prefixes);

/// Converts a claimed dump; `convert_crash_file` with the current settings by default.
using CrashFileConverter = std::function<std::expected<CrashSummary, std::string>(const std::string&, const BundleRoots&)>;

/// The envelope of one earlier run, or nothing when there is nothing to send.
std::optional<std::string> earlier_run_envelope(const ScanClientValues& client, const EarlierRun& run);
std::optional<std::string> earlier_run_envelope(const ScanClientValues& client, const EarlierRun& run,
                                                const CrashFileConverter& convert);

}  // namespace tellvane
