#include "kl/core/fsl/lock.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>

#include "kl/core/tests/support/failing_ops.hpp"
#include "kl/core/tests/support/temp_dir.hpp"

namespace ovik_kl::core::fsl {
namespace {

using ovik_kl::testing::FailingOps;
using ovik_kl::testing::read_file;
using ovik_kl::testing::TempDir;
using ovik_kl::testing::write_file;

// File operations for which the kernel's lock table cannot be read, so that a loser
// learns the holder from the lock file alone.
std::shared_ptr<FailingOps> without_lock_table() {
  auto ops = std::make_shared<FailingOps>();
  ops->missing.insert("/proc/locks");
  return ops;
}

// The pid of a process that has ended.
pid_t ended_pid() {
  pid_t child = ::fork();
  if (child == 0) ::_exit(0);
  ::waitpid(child, nullptr, 0);
  return child;
}

// A child process that takes the lock, says so through a pipe, and holds it until it
// is killed. With `spawn_sleeper` it first starts a program of its own and then exits
// at once, leaving only that program alive.
class Holder {
 public:
  explicit Holder(const std::string& lock_path, bool spawn_sleeper = false) {
    int fds[2];
    if (::pipe(fds) != 0) throw std::runtime_error("pipe");
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(fds[0]);
      auto lock = acquire_ledger_lock(lock_path);
      char ok = lock ? 'y' : 'n';
      if (spawn_sleeper && lock) {
        // The exec pipe closes only once the program has replaced the forked copy,
        // which until then still shares the locked file.
        int exec_pipe[2];
        if (::pipe2(exec_pipe, O_CLOEXEC) != 0) ::_exit(3);
        pid_t sleeper = ::fork();
        if (sleeper == 0) {
          ::execlp("sleep", "sleep", "30", static_cast<char*>(nullptr));
          ::_exit(127);
        }
        ::close(exec_pipe[1]);
        char byte;
        (void)::read(exec_pipe[0], &byte, 1);
        std::string text = std::to_string(sleeper);
        (void)::write(fds[1], &ok, 1);
        (void)::write(fds[1], text.data(), text.size());
        ::_exit(0);
      }
      (void)::write(fds[1], &ok, 1);
      ::pause();
      ::_exit(0);
    }
    ::close(fds[1]);
    char ok = 0;
    ready_ = ::read(fds[0], &ok, 1) == 1 && ok == 'y';
    if (spawn_sleeper) {
      char buffer[32];
      ssize_t n = ::read(fds[0], buffer, sizeof buffer);
      if (n > 0) sleeper_ = std::stoi(std::string(buffer, static_cast<std::size_t>(n)));
    }
    ::close(fds[0]);
  }
  ~Holder() {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    if (sleeper_ > 0) ::kill(sleeper_, SIGKILL);
  }
  pid_t pid() const { return pid_; }
  bool ready() const { return ready_; }

 private:
  pid_t pid_ = -1;
  pid_t sleeper_ = -1;
  bool ready_ = false;
};

TEST(LedgerLock, TakesAFreshLockAndWritesOnlyThePid) {
  TempDir dir;
  std::string path = dir.file("log.jsonl.lock");
  write_file(path, "99999999 left by an old holder\n");
  {
    auto lock = acquire_ledger_lock(path);
    ASSERT_TRUE(lock.has_value()) << lock.error().display();
    EXPECT_EQ(read_file(path), std::to_string(::getpid()));

    // The lock belongs to the open file: a second open in this process conflicts too.
    auto again = acquire_ledger_lock(path);
    ASSERT_FALSE(again.has_value());
    EXPECT_EQ(again.error().display(), fmt::format("the knowledge layer is open in another process (pid {}, lock {})",
                                                   ::getpid(), path));
  }
  EXPECT_TRUE(acquire_ledger_lock(path).has_value());  // released with its handle
}

TEST(LedgerLock, NamesTheHolderTheKernelKnowsWhateverTheFileSays) {
  TempDir dir;
  std::string path = dir.file("log.jsonl.lock");
  Holder holder(path);
  ASSERT_TRUE(holder.ready());
  const std::string contents[] = {std::to_string(ended_pid()), "4321\n", "", "12a"};
  for (const std::string& content : contents) {
    write_file(path, content);
    auto held = acquire_ledger_lock(path);
    ASSERT_FALSE(held.has_value());
    EXPECT_EQ(held.error().display(),
              fmt::format("the knowledge layer is open in another process (pid {}, lock {})", holder.pid(), path));
  }
}

TEST(LedgerLock, NamesTheHolderFromTheFileWhereTheKernelCannotTell) {
  TempDir dir;
  std::string path = dir.file("log.jsonl.lock");
  Holder holder(path);
  ASSERT_TRUE(holder.ready());
  auto ops = without_lock_table();
  auto held = acquire_ledger_lock(path, ops);
  ASSERT_FALSE(held.has_value());
  EXPECT_EQ(held.error().display(),
            fmt::format("the knowledge layer is open in another process (pid {}, lock {})", holder.pid(), path));

  struct Case {
    std::string content;
    std::optional<std::uint32_t> holder;
  };
  const Case cases[] = {{"4321\n", 4321}, {" +17 ", 17}, {"\u00a0\v42\u3000", 42}, {"", std::nullopt}, {"-1", std::nullopt},
                        {"12a", std::nullopt}, {"4294967296", std::nullopt},
                        // The whole file is read, however long.
                        {std::string(10000, ' ') + "4321", 4321}, {std::string(5000, '7'), std::nullopt}};
  for (const Case& c : cases) {
    write_file(path, c.content);
    auto attempt = acquire_ledger_lock(path, ops);
    ASSERT_FALSE(attempt.has_value());
    EXPECT_EQ(attempt.error().holder, c.holder) << c.content.size() << " bytes: " << c.content.substr(0, 20);
  }
  EXPECT_EQ(acquire_ledger_lock(path, ops).error().display(),
            fmt::format("the knowledge layer is open in another process (lock {})", path));
}

TEST(LedgerLock, ReadsTheHolderFromTheKernelLockTable) {
  const auto device = static_cast<std::uint64_t>(::makedev(0xfe, 0x01));
  const std::string table =
      "1: POSIX  ADVISORY  WRITE 111 fe:01:77 0 EOF\n"
      "2: FLOCK  ADVISORY  WRITE 222 fe:00:77 0 EOF\n"
      "3: FLOCK  ADVISORY  WRITE 333 fe:01:770 0 EOF\n"
      "3: -> FLOCK  ADVISORY  WRITE 444 fe:01:77 0 EOF\n";
  struct Case {
    std::string line;
    std::optional<std::uint32_t> holder;
  };
  const Case cases[] = {
      {"4: FLOCK  ADVISORY  WRITE 4321 fe:01:77 0 EOF\n", 4321},
      {"4: FLOCK  ADVISORY  READ  4321 fe:01:77 0 EOF", 4321},  // a shared holder, last line unterminated
      {"4: FLOCK  ADVISORY  WRITE 0 fe:01:77 0 EOF\n", std::nullopt},   // a holder outside this pid namespace
      {"4: OFDLCK ADVISORY  WRITE -1 fe:01:77 0 EOF\n", std::nullopt},  // not a whole-file lock
      {"4: FLOCK  ADVISORY  WRITE 4321 fe:01\n", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(lock_table_holder(table + c.line, device, 77), c.holder) << c.line;
}

// A child process that races for the lock of each round's file when told to go and
// says how it fared. A winner holds its lock until the next round starts, by when the
// loser has reported.
class Racer {
 public:
  explicit Racer(const TempDir& dir) {
    int go[2];
    int report[2];
    if (::pipe(go) != 0 || ::pipe(report) != 0) throw std::runtime_error("pipe");
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(go[1]);
      ::close(report[0]);
      std::optional<LedgerLock> held;
      char byte;
      for (int round = 0; ::read(go[0], &byte, 1) == 1; ++round) {
        held.reset();
        auto lock = acquire_ledger_lock(dir.file(fmt::format("race-{}.lock", round)));
        std::string line = (lock ? std::string("W") : "L" + lock.error().display()) + "\n";
        (void)::write(report[1], line.data(), line.size());
        if (lock) held = std::move(*lock);
      }
      ::_exit(0);
    }
    ::close(go[0]);
    ::close(report[1]);
    go_ = go[1];
    report_ = report[0];
  }
  // Ends the racer; a racer forked later holds copies of these ends, so the racers are
  // ended in the reverse order of their start.
  ~Racer() {
    ::close(go_);
    ::close(report_);
    ::waitpid(pid_, nullptr, 0);
  }
  pid_t pid() const { return pid_; }
  void go() { (void)::write(go_, "g", 1); }
  // The next line the racer reports, without its line feed.
  std::string next_line() {
    std::string line;
    char byte;
    while (::read(report_, &byte, 1) == 1 && byte != '\n') line.push_back(byte);
    return line;
  }

 private:
  pid_t pid_ = -1;
  int go_ = -1;
  int report_ = -1;
};

// Two processes race for a fresh lock file, or for one that names an ended process: one
// wins, and the other names the winner, however close the race.
TEST(LedgerLock, EveryLoserOfARaceNamesTheWinner) {
  TempDir dir;
  std::string ended = std::to_string(ended_pid());
  Racer first(dir);
  Racer second(dir);
  Racer* racers[2] = {&first, &second};
  for (int round = 0; round < 200 && !HasFailure(); ++round) {
    SCOPED_TRACE(fmt::format("round {}", round));
    std::string path = dir.file(fmt::format("race-{}.lock", round));
    if (round % 2 == 1) write_file(path, ended);
    first.go();
    second.go();
    std::string reports[2] = {first.next_line(), second.next_line()};
    int winner = reports[0] == "W" ? 0 : 1;
    ASSERT_EQ(reports[winner], "W") << reports[1 - winner];
    EXPECT_EQ(reports[1 - winner],
              fmt::format("Lthe knowledge layer is open in another process (pid {}, lock {})", racers[winner]->pid(),
                          path));
  }
}

TEST(LedgerLock, AProgramStartedByTheHolderDoesNotKeepIt) {
  TempDir dir;
  std::string path = dir.file("log.jsonl.lock");
  Holder holder(path, /*spawn_sleeper=*/true);
  ASSERT_TRUE(holder.ready());
  ::waitpid(holder.pid(), nullptr, 0);  // the holder has exited; its child still runs
  EXPECT_TRUE(acquire_ledger_lock(path).has_value());
}

TEST(LedgerLock, ReportsFileSystemErrors) {
  TempDir dir;
  write_file(dir.file("plain"), "x");
  std::string path = dir.file("plain/log.jsonl.lock");
  auto failed = acquire_ledger_lock(path);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().display(), fmt::format("lock {}: Not a directory", path));
}

TEST(LedgerLock, EveryFileSystemCallIsCheckedAndAFailureReleasesTheLock) {
  using Call = FailingOps::Call;
  TempDir dir;
  std::string path = dir.file("log.jsonl.lock");
  for (Call call : {Call::open, Call::try_lock, Call::change_mode, Call::size, Call::write, Call::truncate,
                    Call::data_sync, Call::sync_folder}) {
    auto ops = std::make_shared<FailingOps>();
    ops->fail_next(call);
    auto failed = acquire_ledger_lock(path, ops);
    ASSERT_FALSE(failed.has_value()) << static_cast<int>(call);
    EXPECT_EQ(failed.error().display(), fmt::format("lock {}: Input/output error", path)) << static_cast<int>(call);
    EXPECT_TRUE(acquire_ledger_lock(path).has_value()) << static_cast<int>(call);
  }
}

}  // namespace
}  // namespace ovik_kl::core::fsl
