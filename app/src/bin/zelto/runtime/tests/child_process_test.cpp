/*
 * Runs real /bin/sh children through ChildProcess and checks the exchange of input and output, the
 * reported status, failed spawns and the ways a child is stopped. Simple cases go through
 * `run_shell`; those that need the pid, a stopper thread or a writer callback hold the handle
 * themselves. Where a child must have ended early, its script sleeps far longer than the test
 * should take, so a vanished pid means it was killed.
 */
#include "app/src/bin/zelto/runtime/child_process.hpp"

#include <gtest/gtest.h>

#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "kl/core/tests/support/temp_dir.hpp"

namespace zelto::cli {
namespace {

using ovik_kl::testing::TempDir;

// Spawns and exchanges in one call. The "spawn: " prefix tells a child that never started from an
// exchange that failed.
std::expected<ChildOutput, std::string> run_shell(const std::vector<std::string>& args, std::string input = {},
                                                  std::shared_ptr<ChildStop> stop = nullptr) {
  auto child = ChildProcess::spawn("/bin/sh", args, std::move(stop));
  if (!child) return std::unexpected("spawn: " + child.error());
  return (*child)->communicate(std::move(input));
}

// Signal 0 delivers nothing and only looks the pid up. An ended but unreaped child is still found,
// so ESRCH proves the reaping too.
bool child_gone(pid_t pid) { return ::kill(pid, 0) != 0 && errno == ESRCH; }

// Waits for a file to appear, up to a generous deadline.
bool wait_for_child_file(const std::filesystem::path& path) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!std::filesystem::exists(path)) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

TEST(ChildProcess, FeedsStandardInputAndCollectsBothOutputs) {
  auto done = run_shell({"-c", "cat; printf 'to err' >&2"}, "line one\nline two\n");
  ASSERT_TRUE(done) << done.error();
  EXPECT_EQ(done->out, "line one\nline two\n");
  EXPECT_EQ(done->err, "to err");
  EXPECT_EQ(done->status, (ChildStatus{0, std::nullopt}));
  EXPECT_TRUE(done->status.success());
}

TEST(ChildProcess, ReportsTheExitCodeOrTheSignal) {
  auto failed = run_shell({"-c", "printf 'boom\\n' >&2; exit 3"});
  ASSERT_TRUE(failed) << failed.error();
  EXPECT_EQ(failed->status, (ChildStatus{3, std::nullopt}));
  EXPECT_FALSE(failed->status.success());
  EXPECT_EQ(failed->err, "boom\n");

  // `$$` is the shell's own pid, so it dies by the signal and has no exit code to report.
  auto killed = run_shell({"-c", "kill -KILL $$"});
  ASSERT_TRUE(killed) << killed.error();
  EXPECT_EQ(killed->status, (ChildStatus{std::nullopt, SIGKILL}));
  EXPECT_FALSE(killed->status.success());
}

TEST(ChildProcess, AChildThatWritesMuchBeforeReadingDoesNotBlockTheExchange) {
  // Both sides far past a pipe's buffer: the child writes 4 MiB before it reads 4 MiB.
  const std::string input(4 << 20, 'x');
  auto done = run_shell({"-c", "head -c 4194304 /dev/zero; head -c 1048576 /dev/zero >&2; wc -c"}, input);
  ASSERT_TRUE(done) << done.error();
  // The 4194304 zero bytes come first, then the count `wc` prints: seven digits and a newline, the
  // 8 added here.
  ASSERT_EQ(done->out.size(), (4u << 20) + 8u);
  EXPECT_EQ(done->out.substr(4u << 20), "4194304\n");
  EXPECT_EQ(done->err.size(), 1u << 20);
}

TEST(ChildProcess, AChildThatReadsNothingEndsTheWriteQuietly) {
  // Without the writer's own handling of the closed pipe, SIGPIPE would end this process.
  auto done = run_shell({"-c", "exec 0<&-; printf done"}, std::string(8 << 20, 'x'));
  ASSERT_TRUE(done) << done.error();
  EXPECT_EQ(done->out, "done");
  EXPECT_TRUE(done->status.success());
}

TEST(ChildProcess, InputWrittenPieceByPieceArrivesWholeUntilTheChildStopsReading) {
  struct WriterFault {};
  const struct {
    const char* name;
    const char* script;
    std::size_t pieces;     // of 64 KiB and one byte each, until a write is refused
    bool throws_after;      // the writer throws once its pieces are written
    const char* out;        // what the child prints; unused when the exchange throws
    bool all_taken;         // else some piece is refused
  } cases[] = {
      {"read whole", "wc -c", 64, false, "4194368\n", true},
      {"no piece at all", "wc -c", 0, false, "0\n", true},
      {"stdin closed at once", "exec 0<&-; printf done", 256, false, "done", false},
      {"writer fails", "cat >/dev/null; exec sleep 600", 4, true, "", true},
  };
  // In the first case 64 pieces of 65537 bytes make the 4194368 that `wc` counts. The 256 pieces
  // of the third come to about 16 MiB, far past a pipe's buffer, so some must be refused even if
  // the first ones go in before the shell closes its input.
  for (const auto& c : cases) {
    auto child = ChildProcess::spawn("/bin/sh", {"-c", c.script});
    ASSERT_TRUE(child) << child.error();
    const pid_t pid = (*child)->pid();
    const std::string piece((64 << 10) + 1, 'x');
    std::size_t taken = 0;
    bool refused_then_taken = false;
    auto write = [&](ChildInput& in) {
      bool refused = false;
      // Goes on after a refusal on purpose: only further writes can show that a refused input
      // stays refused.
      for (std::size_t i = 0; i < c.pieces; ++i) {
        if (in.write(piece)) {
          ++taken;
          refused_then_taken |= refused;
        } else {
          refused = true;
        }
      }
      if (c.throws_after) throw WriterFault{};
    };
    if (c.throws_after) {
      EXPECT_THROW((void)(*child)->communicate(write), WriterFault) << c.name;
      EXPECT_TRUE(child_gone(pid)) << c.name;
    } else {
      auto done = (*child)->communicate(write);
      ASSERT_TRUE(done) << c.name << ": " << done.error();
      EXPECT_EQ(done->out, c.out) << c.name;
      EXPECT_TRUE(done->status.success()) << c.name;
    }
    if (c.all_taken) {
      EXPECT_EQ(taken, c.pieces) << c.name;
    } else {
      // No exact count: how many pieces get in before the child closes its input depends on
      // timing.
      EXPECT_LT(taken, c.pieces) << c.name;
    }
    // Once refused, no later piece is taken.
    EXPECT_FALSE(refused_then_taken) << c.name;
  }
}

TEST(ChildProcess, TheChildStartsWithNoBlockedSignal) {
  sigset_t term;
  sigemptyset(&term);
  sigaddset(&term, SIGTERM);
  sigset_t previous;
  // A child inherits the blocked signals of the thread that starts it. Were SIGTERM still blocked
  // there, it would stay pending, and the shell would sleep and exit with 0.
  pthread_sigmask(SIG_BLOCK, &term, &previous);
  auto done = run_shell({"-c", "kill -TERM $$; sleep 5"});
  // Restored before the assertions, since a failing ASSERT returns from the test and would leave
  // SIGTERM blocked for later ones.
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  ASSERT_TRUE(done) << done.error();
  EXPECT_EQ(done->status, (ChildStatus{std::nullopt, SIGTERM}));
}

TEST(ChildProcess, AProgramThatCannotRunFailsToSpawnWithTheSystemsText) {
  TempDir dir;
  auto missing = ChildProcess::spawn(dir.path() / "nothing-here", {});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "No such file or directory");
  // A folder exists but cannot be executed, so the system's answer differs from that for a missing
  // path. Both come from the spawn itself, not as a child's exit status.
  auto folder = ChildProcess::spawn(dir.path(), {});
  ASSERT_FALSE(folder);
  EXPECT_EQ(folder.error(), "Permission denied");
}

TEST(ChildProcess, AStopKillsTheChildAndEndsTheExchange) {
  TempDir dir;
  const std::filesystem::path started = dir.path() / "started";
  auto stop = std::make_shared<ChildStop>();
  // With `-c`, the argument after the script becomes `$0`, so the path needs no quoting inside the
  // script. `exec` puts sleep in the shell's place under the same pid, so no grandchild is left
  // behind.
  auto child = ChildProcess::spawn("/bin/sh", {"-c", "touch \"$0\"; exec sleep 600", started.string()}, stop);
  ASSERT_TRUE(child) << child.error();
  const pid_t pid = (*child)->pid();
  std::thread stopper([&] {
    // The file shows that the script is running, so the stop meets a live child and not the spawn.
    if (wait_for_child_file(started)) stop->request();
  });
  // Sleep reads nothing and 1 MiB is more than a pipe usually holds, so the stop must also end a
  // write that cannot finish.
  auto done = (*child)->communicate(std::string(1 << 20, 'x'));
  // Joined before any ASSERT can return, as destroying a joinable thread ends the process.
  stopper.join();
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error(), "stopped");
  EXPECT_TRUE(child_gone(pid));
  stop->request();  // a second request kills nothing
}

TEST(ChildProcess, AStopAskedBeforeTheStartStartsNothing) {
  TempDir dir;
  auto stop = std::make_shared<ChildStop>();
  stop->request();
  EXPECT_TRUE(stop->requested());
  auto child = ChildProcess::spawn("/bin/sh", {"-c", "touch \"$0\"", (dir.path() / "ran").string()}, stop);
  ASSERT_FALSE(child);
  EXPECT_EQ(child.error(), "stopped");
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "ran"));
}

TEST(ChildProcess, AChildNotWaitedForIsKilledAndReapedWithItsHandle) {
  pid_t pid = -1;
  {
    auto child = ChildProcess::spawn("/bin/sh", {"-c", "exec sleep 600"});
    ASSERT_TRUE(child) << child.error();
    pid = (*child)->pid();
  }
  // Checked without waiting, so the handle's destructor must have killed and reaped the child
  // before it returned.
  EXPECT_TRUE(child_gone(pid));
}

}  // namespace
}  // namespace zelto::cli
