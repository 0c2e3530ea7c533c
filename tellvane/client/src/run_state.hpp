#pragma once
// The live run's record: the run id, the run marker as last written and the lock that
// guards it, its first write, the mirroring of every stored session update into it, the
// panic record, its removal on a clean exit, and the termination-signal handler that
// leaves the run's terminated marker.

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include <boost/json/object.hpp>

#include "kl/core/fsl/file_ops.hpp"
#include "tellvane/client/src/run_marker.hpp"
#include "tellvane/client/src/telemetry_clock.hpp"

namespace tellvane {

struct RunState {
  std::string run_id;
  std::filesystem::path data_folder;
  std::shared_ptr<ovik_kl::core::fsl::FileOps> ops;
  std::shared_ptr<TelemetryClock> clock;
  /// Guards `marker` and `stopped`; never held together with another lock of the client.
  std::mutex lock;
  RunMarker marker;
  /// Set by the clean exit; from then on the marker file is never written again.
  std::atomic<bool> stopped{false};
};

struct RunStateSeams {
  std::shared_ptr<TelemetryClock> clock = real_telemetry_clock();
  std::shared_ptr<ovik_kl::core::fsl::FileOps> ops = ovik_kl::core::fsl::posix_file_ops();
  /// The process id of the run id; the real one when absent.
  std::optional<std::uint64_t> pid;
};

/// The start time in ms zero-padded to 13 digits, "-", the process id.
std::string format_run_id(std::uint64_t start_ms, std::uint64_t pid);

/// A run state at the clock's time; nothing is written yet.
std::shared_ptr<RunState> new_run_state(std::filesystem::path data_folder, std::string release,
                                        std::string environment, RunStateSeams seams = {});

/// Fills in the bundle root, creates "running" (0700) and writes the marker; does
/// nothing once stopped.
std::error_code write_first_run_marker(RunState& run);

/// Follows one stored session update (as the scrubber rebuilt it) in the marker: a
/// foreign closing update never closes the recorded session, an older session number is
/// ignored, a closed session is final, the error count never goes down.
void mirror_session_update(RunState& run, const boost::json::object& update,
                           std::optional<std::uint64_t> session_number);

/// Records a reported panic: its write time and the session it opened (or none).
void record_run_panic(RunState& run, std::uint64_t write_ms, std::optional<std::string> sid);

/// Stops the run state and removes its marker and terminated marker.
void end_run_cleanly(RunState& run);

/// The marker rewrite of the session keeper: when the marker's session is `sid` and
/// still open, sets its end and waiting flag and writes it. True when the values are
/// on disk or the run is stopped (nothing more to do), false when the next pass should
/// try again.
bool refresh_session_end(RunState& run, std::string_view sid, std::uint64_t end_ms, bool waiting);

/// For SIGTERM, SIGINT and SIGHUP whose action is still the default: a handler that
/// creates the (empty, 0600) terminated marker at `path` and then ends the process by
/// the same signal. Signals someone else handles are left alone.
void install_termination_handlers(const std::filesystem::path& path);

}  // namespace tellvane
