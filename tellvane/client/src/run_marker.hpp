#pragma once
// The crash files of a run in the client data folder: "running" holds each run's marker
// (<run id>.json, replaced through <run id>.json.tmp) and its terminated marker
// (<run id>.terminated); "crashes" holds the crash monitor's dump (<run id>.dmp) and the
// dump a later run has claimed (<run id>.dmp.converting). The run id of any file there
// is its name up to the first ".".

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "kl/core/fsl/file_ops.hpp"

namespace tellvane {

/// One run's record, written as one compact JSON line with its members in this order.
struct RunMarker {
  std::uint64_t started = 0;  // seconds since 1970
  std::uint64_t updated = 0;  // seconds since 1970
  std::string release;
  std::string environment;
  std::optional<std::string> bundle_root;
  std::optional<std::string> sid;
  /// "ok" and "errored" count as open.
  std::string status = "ok";
  std::uint64_t errors = 0;
  std::optional<std::uint64_t> session_number;
  std::optional<std::uint64_t> session_started;  // ms since 1970
  std::optional<std::uint64_t> session_end;      // ms since 1970
  bool waiting = false;
  /// 32 lower-case hex digits.
  std::string crash_event_id;
  /// A hyphenated UUID.
  std::string fallback_sid;
  std::optional<std::uint64_t> panic_at;  // ms since 1970
  std::optional<std::string> panic_opened;

  bool operator==(const RunMarker&) const = default;
};

/// Whether a session status counts as open ("ok", "errored").
bool is_open_status(std::string_view status);

std::filesystem::path crash_dump_path(const std::filesystem::path& data_folder, std::string_view run_id);
std::filesystem::path converting_dump_path(const std::filesystem::path& data_folder, std::string_view run_id);
std::filesystem::path run_marker_path(const std::filesystem::path& data_folder, std::string_view run_id);
std::filesystem::path terminated_marker_path(const std::filesystem::path& data_folder, std::string_view run_id);
std::filesystem::path running_folder(const std::filesystem::path& data_folder);
std::filesystem::path crashes_folder(const std::filesystem::path& data_folder);

/// The run id a file of the crash folders belongs to: its name up to the first ".".
std::string_view run_id_of_file_name(std::string_view name);

/// The compact JSON line of a marker.
std::string serialize_run_marker(const RunMarker& marker);

/// Replaces the marker file through "<path>.tmp" (mode 0600, not flushed to disk). On
/// failure the temporary file is gone and the old marker stands.
std::error_code write_run_marker(ovik_kl::core::fsl::FileOps& ops, const std::filesystem::path& path,
                                 const RunMarker& marker);
std::error_code write_run_marker(const std::filesystem::path& path, const RunMarker& marker);

/// Which member of the marker a key of the stored object fills: 1 to 16 in the order of
/// the line, or 0 for any other key (skipped with whatever value it has). Exact bytes.
int session_state_key_field(std::string_view key);

/// Reads a marker file's bytes: members in any order; a missing required member, a
/// member given twice, a wrong type, bad JSON or anything but white space after the
/// object makes it unreadable.
std::expected<RunMarker, std::string> parse_run_marker(std::string_view bytes);

/// Removes the run's temporary marker, marker and terminated marker from "running",
/// then its dump and converting dump from "crashes"; every failure is ignored.
void remove_run_files(const std::filesystem::path& data_folder, std::string_view run_id);

/// The running program's bundle root: APPDIR without its trailing slashes when it is set
/// and not empty, else the nearest ancestor of the executable (itself first) whose name
/// has the extension "app"; nothing when there is none.
std::optional<std::string> find_bundle_root();
/// The same from the given APPDIR value (null: unset) and executable path.
std::optional<std::string> bundle_root_from(const char* appdir, const std::optional<std::filesystem::path>& executable);

}  // namespace tellvane
