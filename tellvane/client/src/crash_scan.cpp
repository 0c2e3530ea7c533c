/*
 * Runs on a background thread that waits, then reports and clears away what other runs left in the
 * data folder. The markers in the running folder drive the work: each readable one becomes an
 * EarlierRun, is passed to the conversion callback, and has its envelope written before its files
 * are removed. A final sweep takes files that no marker led to. The current run's id is compared
 * at every listing and sweep, which keeps the live run's files out of reach.
 */
#include "tellvane/client/src/crash_scan.hpp"

#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <fstream>
#include <iterator>
#include <thread>

#include "kl/js/utf16.hpp"
#include "tellvane/client/src/outbox_transport.hpp"
#include "tellvane/client/src/thread_names.hpp"

namespace tellvane {

namespace fs = std::filesystem;

namespace {

// An empty file gives an empty string, not nothing, and is left to the marker parser to judge.
std::optional<std::string> read_whole_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return std::nullopt;
  return bytes;
}

// Must run after the reporting loop, since it deletes markers and dumps unread. A folder that
// cannot be opened is skipped, and one failed removal does not stop the rest.
void sweep_other_runs(const fs::path& folder, std::string_view current_run_id) {
  std::error_code error;
  fs::directory_iterator it(folder, error);
  if (error) return;
  for (const fs::directory_iterator end; it != end; it.increment(error)) {
    if (error) return;
    const std::string name = ovik_kl::js::to_valid_utf8(it->path().filename().string());
    if (run_id_of_file_name(name) == current_run_id) continue;
    // Only files go; a folder stays (remove of a non-empty folder fails, an empty one
    // is not ours to judge).
    std::error_code kind_error;
    if (it->is_directory(kind_error)) continue;
    std::error_code ignored;
    fs::remove(it->path(), ignored);
  }
}

}  // namespace

std::vector<EarlierRun> list_earlier_runs(const fs::path& data_folder, std::string_view current_run_id) {
  std::vector<EarlierRun> runs;
  std::error_code error;
  fs::directory_iterator it(running_folder(data_folder), error);
  if (error) return runs;
  for (const fs::directory_iterator end; it != end; it.increment(error)) {
    if (error) break;
    const std::string name = it->path().filename().string();
    if (!ovik_kl::js::is_valid_utf8(name) || !name.ends_with(".json")) continue;
    // Drops the five bytes of ".json", so "ab12.json" gives run id "ab12".
    std::string run_id = name.substr(0, name.size() - 5);
    if (run_id == current_run_id) continue;
    const std::optional<std::string> bytes = read_whole_file(it->path());
    std::expected<RunMarker, std::string> marker = std::unexpected(std::string("unreadable"));
    if (bytes) marker = parse_run_marker(*bytes);
    if (!marker) {
      // Without a readable marker the run cannot be reported, so its dump goes too. Even a caller
      // that only wants the list causes this removal.
      remove_run_files(data_folder, run_id);
      continue;
    }
    std::error_code stat_error;
    const bool terminated = fs::exists(terminated_marker_path(data_folder, run_id), stat_error);
    // An error while looking for the terminated marker counts as not terminated.
    runs.push_back({std::move(*marker), std::move(run_id), terminated && !stat_error});
  }
  // Directory order is unspecified; sorting makes the reporting order repeatable.
  std::stable_sort(runs.begin(), runs.end(), [](const EarlierRun& a, const EarlierRun& b) { return a.run_id < b.run_id; });
  return runs;
}

bool has_early_crash_dump(const CrashScanState& state) {
  for (const EarlierRun& run : list_earlier_runs(state.client.data_folder, state.current_run_id)) {
    struct stat info {};
    if (::stat(crash_dump_path(state.client.data_folder, run.run_id).c_str(), &info) != 0) continue;
    if (info.st_mtim.tv_sec < 0) continue;
    // For a run started at second 500, a dump written at 509 is early and one at 510 is not. A
    // dump already renamed for conversion is no longer found under this path.
    if (static_cast<std::uint64_t>(info.st_mtim.tv_sec) < run.marker.started + kEarlyCrashSeconds) return true;
  }
  return false;
}

void scan_earlier_runs(const CrashScanState& state) {
  const fs::path& data_folder = state.client.data_folder;
  for (const EarlierRun& run : list_earlier_runs(data_folder, state.current_run_id)) {
    // The run's files go whatever the conversion did, so no run is reported twice.
    struct RemoveAfter {
      const fs::path& folder;
      const std::string& run_id;
      // The destructor also runs on the continue below and when an exception leaves the loop, but
      // not before the envelope has been handed over.
      ~RemoveAfter() { remove_run_files(folder, run_id); }
    } remove_after{data_folder, run.run_id};
    std::optional<std::string> envelope;
    if (state.earlier_run_envelope) envelope = state.earlier_run_envelope(state.client, run);
    if (!envelope) continue;
    ScrubContext context = state.scrub;
    // The envelope describes the run that crashed, which may have had another release than the one
    // now scanning, so the shared context is copied and changed for each run.
    context.release = run.marker.release;
    context.environment = run.marker.environment;
    context.own_image_only = false;
    context.context_provider = nullptr;
    const std::uint64_t write_ms = state.clock->wall_ms();
    if (state.write_envelope) {
      state.write_envelope(context, *envelope, write_ms, false);
    } else if (state.outbox) {
      // Off the books: an earlier run's envelope never touches the live run's marker.
      write_envelope_to_outbox(*state.outbox, context, *envelope, write_ms, false, *state.ops);
    }
  }
  sweep_other_runs(crashes_folder(data_folder), state.current_run_id);
  sweep_other_runs(running_folder(data_folder), state.current_run_id);
}

// Linux keeps the nice value per thread, so passing the thread id slows this thread alone; a
// refusal is ignored.
void crash_scan_thread_main(CrashScanState state) {
  (void)::setpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()), kCrashScanNice);
  try {
    const bool early = has_early_crash_dump(state);
    const std::chrono::milliseconds deadline =
        state.clock->monotonic() + (early ? std::chrono::milliseconds(0) : std::chrono::milliseconds(kCrashScanDelay));
    for (;;) {
      // Tested before the deadline, so a stop already set prevents even an immediate scan. Once
      // the scan has begun, the flag is not looked at again.
      if (state.stop && state.stop->load(std::memory_order_acquire)) return;
      if (state.clock->monotonic() >= deadline) break;
      std::mutex pause_lock;
      std::condition_variable pause;
      std::unique_lock lock(pause_lock);
      // Nobody else can notify this local condition variable, so the wait serves as a pause
      // through the clock, and a stop is noticed at the next poll.
      state.clock->wait_for(lock, pause, kCrashScanPoll, [] { return false; });
    }
    scan_earlier_runs(state);
  } catch (...) {
    // A failed scan leaves the runs not yet handled for a later start.
  }
}

void start_crash_scan(CrashScanState state) {
  (void)spawn_named(std::string(kCrashesThreadName),
                    [state = std::move(state)]() mutable { crash_scan_thread_main(std::move(state)); });
}

}  // namespace tellvane
