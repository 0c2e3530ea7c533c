// The stateful half of the telemetry client: a usage-event capture from 1, 4 and 8
// threads with the batcher draining its queue and with the queue full (the full case
// must cost no more per call than the draining one: nothing serialises the callers),
// the error path of a session with the session state contended (its p99 must stay far
// below the 50 ms bound), and the earlier-run scan over 1, 10 and 100 markers (linear).

#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <boost/json/object.hpp>

#include "kl/core/fsl/file_ops.hpp"
#include "tellvane/client/src/analytics_batcher.hpp"
#include "tellvane/client/src/crash_scan.hpp"
#include "tellvane/client/src/run_marker.hpp"
#include "tellvane/client/src/run_state.hpp"
#include "tellvane/client/src/session_scrub.hpp"
#include "tellvane/client/src/session_tracker.hpp"

namespace {

namespace fs = std::filesystem;

// Times three paths of the telemetry client, each with its own disturbance set up around it. For
// captures, capture_batcher launches one batcher with the default seams and one over
// NeverWritingOps, and batcher_for shares the pair among the benchmark threads. For session
// errors, a second thread keeps changing the window state of the same tracker while the timed
// thread records events. For the scan, run markers are written afresh, off the clock, before each
// timed pass.
fs::path sessions_bench_folder() {
  std::string pattern = (fs::temp_directory_path() / "tellvane-sessions-bench-XXXXXX").string();
  // mkdtemp replaces the X characters in the string's own buffer, so the pattern has to be a
  // mutable string, and after the call it holds the path of the new folder.
  if (::mkdtemp(pattern.data()) == nullptr) return fs::temp_directory_path();
  return pattern;
}

// A file system whose batch writes never finish, so the batcher's queue fills and stays
// full.
class NeverWritingOps final : public ovik_kl::core::fsl::FileOps {
 public:
  NeverWritingOps() : real_(ovik_kl::core::fsl::posix_file_ops()) {}
  std::expected<int, std::error_code> open(const std::string& p, int f, unsigned m) override {
    // The temporary promise lives until the end of this statement and nobody fulfils it, so the
    // wait never returns and the calling thread is held here for good. Other paths go through to
    // the real file system.
    if (p.ends_with(".batch.tmp")) std::promise<void>().get_future().wait();
    return real_->open(p, f, m);
  }
  void close(int fd) override { real_->close(fd); }
  std::expected<std::size_t, std::error_code> read(int fd, char* b, std::size_t n, std::uint64_t o) override {
    return real_->read(fd, b, n, o);
  }
  std::expected<std::uint64_t, std::error_code> size(int fd) override { return real_->size(fd); }
  std::expected<std::size_t, std::error_code> write(int fd, const char* d, std::size_t n) override {
    return real_->write(fd, d, n);
  }
  std::error_code data_sync(int fd) override { return real_->data_sync(fd); }
  std::error_code truncate(int fd, std::uint64_t n) override { return real_->truncate(fd, n); }
  std::error_code full_sync(int fd) override { return real_->full_sync(fd); }
  std::error_code make_folder(const std::string& p, unsigned m) override { return real_->make_folder(p, m); }
  std::expected<ovik_kl::core::fsl::FileInfo, std::error_code> stat(const std::string& p) override {
    return real_->stat(p);
  }
  std::expected<ovik_kl::core::fsl::FileInfo, std::error_code> fstat(int fd) override { return real_->fstat(fd); }
  std::error_code change_mode(int fd, unsigned m) override { return real_->change_mode(fd, m); }
  std::error_code try_lock(int fd) override { return real_->try_lock(fd); }
  std::error_code rename(const std::string& a, const std::string& b) override { return real_->rename(a, b); }
  std::error_code remove(const std::string& p) override { return real_->remove(p); }
  std::error_code sync_folder(const std::string& p) override { return real_->sync_folder(p); }

 private:
  std::shared_ptr<ovik_kl::core::fsl::FileOps> real_;
};

std::shared_ptr<tellvane::AnalyticsHandle> capture_batcher(bool full) {
  auto outbox = std::make_shared<tellvane::OutboxState>();
  outbox->outbox_folder = sessions_bench_folder() / "outbox";
  tellvane::BatcherConfig config;
  config.project_key = "0123456789abcdef0123456789abcdef";
  config.install_id = "11111111-2222-4333-8444-555555555555";
  config.release = "r";
  config.environment = "bench";
  tellvane::BatcherSeams seams;
  // The blocking file system has to be in the seams before the launch, since the batcher is given
  // them there.
  if (full) seams.ops = std::make_shared<NeverWritingOps>();
  auto handle = tellvane::launch_batcher(outbox, config, seams).value();
  if (full) {
    // 50 records make the first (never finishing) write; then 1000 fill the queue.
    for (int i = 0; i < 1100; ++i) handle->capture("warm_up", {});
  }
  return handle;
}

// One batcher per case for the whole run (a stuck one is never released).
tellvane::AnalyticsHandle& batcher_for(bool full) {
  // Both are launched on the first call, whichever one is asked for. Several benchmark threads may
  // arrive here at once; the initialisation of a function static runs once while the others wait,
  // so they all get the same two batchers.
  static const auto draining = capture_batcher(false);
  static const auto stuck = capture_batcher(true);
  return full ? *stuck : *draining;
}

void BM_CaptureEvent(benchmark::State& state) {
  tellvane::AnalyticsHandle& handle = batcher_for(state.range(0) != 0);
  for (auto _ : state) {
    // The property map is built anew in each pass and is part of the measured time, equally in
    // both cases, so the comparison between them still holds.
    handle.capture("sync_finished", {{"source", std::string("gmail")}, {"result", std::string("ok")}, {"duration_s", 1.5}});
  }
  state.SetLabel(state.range(0) != 0 ? "queue full" : "queue draining");
}
// Wall time is what shows callers waiting for each other; CPU time would leave out a thread
// blocked on a lock.
BENCHMARK(BM_CaptureEvent)->Arg(0)->Arg(1)->Threads(1)->Threads(4)->Threads(8)->UseRealTime();

void BM_RecordEventInSessionContended(benchmark::State& state) {
  auto tracker = tellvane::make_session_tracker(nullptr, std::chrono::seconds(120), "r", "bench", nullptr,
                                                tellvane::real_telemetry_clock());
  // Shown is reported before the contender starts, so the contender's first report, hidden, is
  // already a change.
  tellvane::report_window_shown(*tracker);
  std::atomic<bool> done{false};
  std::thread contender([&] {
    // A busy window: a change every 50 us, each one taking the session state.
    while (!done.load()) {
      tellvane::report_window_hidden(*tracker);
      std::this_thread::sleep_for(std::chrono::microseconds(50));
      tellvane::report_window_shown(*tracker);
      std::this_thread::sleep_for(std::chrono::microseconds(50));
    }
  });
  const boost::json::object event{{"level", "error"}};
  std::vector<double> latencies_us;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    tellvane::record_event_in_session(*tracker, event);
    // The clock is read before push_back runs, so growth of the vector does not enter the sample.
    latencies_us.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count());
    // Takes the pending updates in every pass so they do not pile up over the run. It comes after
    // the sample is taken, so it counts in the benchmark's own time but not in the p99 or the
    // maximum.
    benchmark::DoNotOptimize(tellvane::take_pending_session_updates());
  }
  done = true;
  // The contender uses the tracker and the flag by reference, so it must have ended before they go
  // out of scope; destroying a thread that is still joinable would also terminate the program.
  contender.join();
  std::sort(latencies_us.begin(), latencies_us.end());
  if (!latencies_us.empty()) {
    // The index relies on the sort above: 1000 samples give index 990, and a single sample gives
    // index 0. The check for an empty vector matters because back() needs at least one element.
    state.counters["p99_us"] = latencies_us[std::min(latencies_us.size() - 1, latencies_us.size() * 99 / 100)];
    state.counters["max_us"] = latencies_us.back();
  }
}
BENCHMARK(BM_RecordEventInSessionContended)->UseRealTime();

void BM_ScanEarlierRuns(benchmark::State& state) {
  const fs::path folder = sessions_bench_folder();
  fs::create_directories(folder / "running");
  tellvane::RunMarker marker;
  marker.started = 1700000000;
  marker.updated = 1700000000;
  marker.release = "r";
  marker.environment = "bench";
  marker.crash_event_id = "5d41402abc4b4a76b9719d911017c592";
  marker.fallback_sid = "7c9e6679-7425-40de-944b-e07fc1f90ae7";
  tellvane::CrashScanState scan;
  scan.client.data_folder = folder;
  scan.current_run_id = "9999999999999-1";
  // Returns no envelope for any run, so the cost of building one stays out of the measured scan.
  scan.earlier_run_envelope = [](const tellvane::ScanClientValues&, const tellvane::EarlierRun&) {
    return std::optional<std::string>();
  };
  const auto runs = state.range(0);
  for (auto _ : state) {
    state.PauseTiming();
    // Every pass writes the full set again, so each scan starts with the same number of markers
    // whatever the one before it left behind. The ids are formed from 1000 upwards, 1000 to 1099
    // for 100 runs, apart from the current run's id.
    for (std::int64_t i = 0; i < runs; ++i) {
      (void)tellvane::write_run_marker(tellvane::run_marker_path(folder, tellvane::format_run_id(1000 + static_cast<std::uint64_t>(i), 7)),
                                       marker);
    }
    state.ResumeTiming();
    tellvane::scan_earlier_runs(scan);
  }
  // Complexity(oN) below fits the times against this value; without it the fit would have no size
  // to work with.
  state.SetComplexityN(runs);
  // The overload that takes an error code reports a failed removal there instead of throwing, so
  // cleaning up cannot end the benchmark run.
  std::error_code ignored;
  fs::remove_all(folder, ignored);
}
BENCHMARK(BM_ScanEarlierRuns)->Arg(1)->Arg(10)->Arg(100)->Complexity(benchmark::oN);

}  // namespace
