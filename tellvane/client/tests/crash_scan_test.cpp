// The earlier-run scan over real crash folders: order, removal, the sweep, the scrub
// values each envelope is written with, the start delay and the thread's priority.

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <future>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "kl/core/tests/support/temp_dir.hpp"
#include "tellvane/client/src/crash_scan.hpp"
#include "tellvane/client/src/outbox_envelope.hpp"
#include "tellvane/client/src/outbox_files.hpp"
#include "tellvane/client/src/run_state.hpp"
#include "tellvane/client/src/thread_names.hpp"
#include "tellvane/client/tests/manual_clock.hpp"

namespace tellvane::crash_scan_tests {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ovik_kl::testing::TempDir;
using ovik_kl::testing::write_file;
using testing::ManualClock;

constexpr std::string_view kCurrent = "0000000000200-1";
constexpr std::string_view kFirst = "0000000000050-3";
constexpr std::string_view kSecond = "0000000000100-2";
constexpr std::uint64_t kStarted = 1700000000;

RunMarker earlier_marker(std::string release) {
  RunMarker marker;
  marker.started = kStarted;
  marker.updated = kStarted;
  marker.release = std::move(release);
  marker.environment = "old-env";
  marker.crash_event_id = "5d41402abc4b4a76b9719d911017c592";
  marker.fallback_sid = "7c9e6679-7425-40de-944b-e07fc1f90ae7";
  return marker;
}

void set_mtime(const fs::path& path, std::int64_t seconds) {
  const struct timespec times[2] = {{seconds, 0}, {seconds, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

std::set<std::string> names_in(const fs::path& folder) {
  std::set<std::string> names;
  std::error_code error;
  for (const auto& entry : fs::directory_iterator(folder, error)) names.insert(entry.path().filename().string());
  return names;
}

struct CrashFolders {
  TempDir dir;
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>(1700000500000);
  std::mutex lock;
  std::vector<std::string> handled;
  std::vector<ScrubContext> contexts;
  std::vector<bool> tracks;

  CrashFolders() {
    fs::create_directories(dir.path() / "running");
    fs::create_directories(dir.path() / "crashes");
    EXPECT_FALSE(write_run_marker(run_marker_path(dir.path(), kSecond), earlier_marker("second")));
    EXPECT_FALSE(write_run_marker(run_marker_path(dir.path(), kFirst), earlier_marker("first")));
  }
  fs::path running() const { return dir.path() / "running"; }
  fs::path crashes() const { return dir.path() / "crashes"; }

  CrashScanState state(std::function<void(const EarlierRun&)> on_run = {}) {
    CrashScanState state;
    state.client.data_folder = dir.path();
    state.current_run_id = std::string(kCurrent);
    state.scrub.install_id = "iid";
    state.scrub.release = "live";
    state.scrub.environment = "live-env";
    state.scrub.own_image_only = true;
    state.stop = std::make_shared<std::atomic<bool>>(false);
    state.clock = clock;
    state.earlier_run_envelope = [this, on_run](const ScanClientValues& client, const EarlierRun& run) {
      EXPECT_EQ(client.data_folder, dir.path());
      {
        std::lock_guard guard(lock);
        handled.push_back(run.run_id);
      }
      if (on_run) on_run(run);
      return std::optional<std::string>(serialize_outbox_envelope(boost::json::object{}, {{"session", "{\"sid\":\"x\"}"}}));
    };
    state.write_envelope = [this](const ScrubContext& context, std::string_view, std::uint64_t, bool track) {
      std::lock_guard guard(lock);
      contexts.push_back(context);
      tracks.push_back(track);
    };
    return state;
  }
  std::size_t handled_count() {
    std::lock_guard guard(lock);
    return handled.size();
  }
};

TEST(EarlierRunScan, RunsInIdOrderEachRemovedThenTheSweepSparesOnlyTheCurrentRun) {
  CrashFolders folders;
  const fs::path running = folders.running();
  const fs::path crashes = folders.crashes();
  write_file((running / (std::string(kFirst) + ".terminated")).string(), "");
  write_file((crashes / (std::string(kSecond) + ".dmp")).string(), "dump");
  // Leftovers of other runs, and the current run's own files.
  for (const std::string name : {"0000000000088-8.json.tmp", "0000000000066-6.terminated"}) {
    write_file((running / name).string(), "");
  }
  for (const std::string name : {"0000000000077-9.dmp", "0000000000055-5.dmp.converting"}) {
    write_file((crashes / name).string(), "");
  }
  const std::string current(kCurrent);
  for (const std::string& name : {current + ".json", current + ".json.tmp", current + ".terminated"}) {
    write_file((running / name).string(), "{}");
  }
  write_file((crashes / (current + ".dmp")).string(), "dump");
  fs::create_directories(crashes / "sub");

  std::vector<bool> earlier_gone_when_called;
  CrashScanState state = folders.state([&](const EarlierRun& run) {
    if (run.run_id == kFirst) {
      EXPECT_TRUE(run.terminated);
    }
    if (run.run_id == kSecond) {
      EXPECT_FALSE(run.terminated);
      earlier_gone_when_called.push_back(!fs::exists(run_marker_path(folders.dir.path(), kFirst)));
    }
  });
  scan_earlier_runs(state);

  EXPECT_EQ(folders.handled, (std::vector<std::string>{std::string(kFirst), std::string(kSecond)}));
  EXPECT_EQ(earlier_gone_when_called, std::vector<bool>{true});
  EXPECT_EQ(names_in(running), (std::set<std::string>{current + ".json", current + ".json.tmp", current + ".terminated"}));
  EXPECT_EQ(names_in(crashes), (std::set<std::string>{current + ".dmp", "sub"}));

  ASSERT_EQ(folders.contexts.size(), 2u);
  for (std::size_t i = 0; i < 2; ++i) {
    const ScrubContext& context = folders.contexts[i];
    EXPECT_EQ(context.release, i == 0 ? "first" : "second");
    EXPECT_EQ(context.environment, "old-env");
    EXPECT_FALSE(context.own_image_only);
    EXPECT_EQ(context.context_provider, nullptr);
    EXPECT_EQ(context.install_id, "iid");
    EXPECT_FALSE(folders.tracks[i]);
  }
}

TEST(EarlierRunScan, EnvelopesReachTheOutboxWithoutTouchingTheLiveRunsMarker) {
  CrashFolders folders;
  CrashScanState state = folders.state();
  state.write_envelope = nullptr;
  state.outbox = std::make_shared<OutboxState>();
  state.outbox->outbox_folder = folders.dir.path() / "outbox";
  auto live = new_run_state(folders.dir.path(), "live", "live-env", {folders.clock, ovik_kl::core::fsl::posix_file_ops(), 1});
  state.outbox->run_state = live;
  scan_earlier_runs(state);
  EXPECT_EQ(list_outbox(state.outbox->outbox_folder).size(), 2u);
  EXPECT_FALSE(live->marker.sid);
}

TEST(EarlierRunScan, EarlyDumpMeansLessThanTenSecondsAfterTheStart) {
  for (const auto& [after, early] : std::vector<std::pair<int, bool>>{{9, true}, {10, false}, {-5, true}}) {
    CrashFolders folders;
    const fs::path dump = crash_dump_path(folders.dir.path(), kSecond);
    write_file(dump.string(), "dump");
    set_mtime(dump, static_cast<std::int64_t>(kStarted) + after);
    EXPECT_EQ(has_early_crash_dump(folders.state()), early) << after;
  }
  CrashFolders no_dump;
  EXPECT_FALSE(has_early_crash_dump(no_dump.state()));
}

TEST(EarlierRunScan, ThreadWaitsTenSecondsWithoutAnEarlyCrashAndStopsBeforeIt) {
  for (const bool stop_first : {false, true}) {
    CrashFolders folders;
    CrashScanState state = folders.state();
    std::shared_ptr<std::atomic<bool>> stop = state.stop;
    std::thread scan([state = std::move(state)]() mutable { crash_scan_thread_main(std::move(state)); });
    ASSERT_TRUE(testing::eventually([&] { return folders.clock->waiting() == 1; }));
    folders.clock->advance(9'900ms);
    EXPECT_EQ(folders.handled_count(), 0u);
    if (stop_first) stop->store(true);
    std::atomic<bool> ended{false};
    std::thread joiner([&] {
      scan.join();
      ended = true;
    });
    EXPECT_TRUE(testing::advance_until(*folders.clock, 100ms, [&] { return ended.load(); }));
    joiner.join();
    EXPECT_EQ(folders.handled_count(), stop_first ? 0u : 2u) << stop_first;
    EXPECT_EQ(fs::exists(run_marker_path(folders.dir.path(), kFirst)), stop_first);
  }
}

TEST(EarlierRunScan, EarlyCrashScansAtOnceAtNiceTenAndAStopDoesNotCutItShort) {
  const std::size_t threads_before = testing::live_thread_count();
  CrashFolders folders;
  const fs::path dump = crash_dump_path(folders.dir.path(), kFirst);
  write_file(dump.string(), "dump");
  set_mtime(dump, static_cast<std::int64_t>(kStarted) + 1);
  std::promise<pid_t> scanning;
  std::promise<void> go_on;
  std::shared_future<void> go = go_on.get_future().share();
  std::atomic<bool> named{false};
  std::shared_ptr<std::atomic<bool>> stop;
  CrashScanState state = folders.state([&](const EarlierRun& run) {
    if (run.run_id != kFirst) return;
    named = is_crashes_thread();
    stop->store(true);  // the client shuts down while the scan runs
    scanning.set_value(::gettid());
    go.wait();
  });
  stop = state.stop;
  start_crash_scan(std::move(state));
  std::future<pid_t> tid = scanning.get_future();
  // The clock never moves: only the early crash lets the scan begin.
  ASSERT_EQ(tid.wait_for(60s), std::future_status::ready);
  errno = 0;
  EXPECT_EQ(::getpriority(PRIO_PROCESS, static_cast<id_t>(tid.get())), 10);
  EXPECT_EQ(errno, 0);
  EXPECT_TRUE(named);
  go_on.set_value();
  ASSERT_TRUE(testing::eventually([&] { return folders.handled_count() == 2; }));
  ASSERT_TRUE(testing::eventually([&] { return !fs::exists(run_marker_path(folders.dir.path(), kSecond)); }));
  EXPECT_TRUE(testing::threads_back_to(threads_before));
}

}  // namespace
}  // namespace tellvane::crash_scan_tests
