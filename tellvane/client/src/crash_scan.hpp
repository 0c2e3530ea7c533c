#pragma once
// The earlier-run scan: at every start the low-priority thread "tellvane-crashes" lists
// the markers of other runs, hands each run to the conversion, passes the envelopes it
// gives to the outbox, removes the run's files, and at the end sweeps every leftover
// file of another run id from "crashes" and "running". Files of the current run are
// never touched.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kl/core/fsl/file_ops.hpp"
#include "tellvane/client/src/outbox_state.hpp"
#include "tellvane/client/src/run_marker.hpp"
#include "tellvane/client/src/telemetry_clock.hpp"
#include "tellvane/client/src/text_scrub.hpp"

namespace tellvane {

inline constexpr int kCrashScanNice = 10;
inline constexpr std::chrono::seconds kCrashScanDelay{10};
inline constexpr std::chrono::milliseconds kCrashScanPoll{100};
/// A dump this soon after its run's start makes the scan begin at once.
inline constexpr std::uint64_t kEarlyCrashSeconds = 10;

struct EarlierRun {
  RunMarker marker;
  std::string run_id;
  /// The run's terminated marker existed when its marker was read.
  bool terminated = false;
};

/// What the conversion is given besides the run.
struct ScanClientValues {
  std::filesystem::path data_folder;
  std::vector<std::string> in_app_prefixes;
};

/// Builds the envelope that reports one earlier run, or nothing.
using EarlierRunEnvelope = std::function<std::optional<std::string>(const ScanClientValues&, const EarlierRun&)>;

struct CrashScanState {
  ScanClientValues client;
  std::string current_run_id;
  /// The client's scrub values; release, environment, own-image choice and context
  /// provider are replaced per run.
  ScrubContext scrub;
  std::shared_ptr<OutboxState> outbox;
  std::shared_ptr<std::atomic<bool>> stop;
  EarlierRunEnvelope earlier_run_envelope;
  std::shared_ptr<TelemetryClock> clock = real_telemetry_clock();
  std::shared_ptr<ovik_kl::core::fsl::FileOps> ops = ovik_kl::core::fsl::posix_file_ops();
  /// Stands in for the outbox writer in tests; the real writer when empty.
  std::function<void(const ScrubContext&, std::string_view bytes, std::uint64_t write_ms, bool track)> write_envelope;
};

/// The other runs with a readable marker, in run-id byte order; the files of a run
/// whose marker cannot be read are removed on the way.
std::vector<EarlierRun> list_earlier_runs(const std::filesystem::path& data_folder, std::string_view current_run_id);

/// Whether an earlier run's dump was written less than 10 s after that run started.
bool has_early_crash_dump(const CrashScanState& state);

/// Reports and removes every earlier run, then sweeps the leftovers.
void scan_earlier_runs(const CrashScanState& state);

/// The thread's body: nice 10, then the scan at once after an early crash, else after
/// 10 s unless the stop comes first; failures end it quietly.
void crash_scan_thread_main(CrashScanState state);

/// Starts "tellvane-crashes"; when it cannot start, this run does no scan.
void start_crash_scan(CrashScanState state);

}  // namespace tellvane
