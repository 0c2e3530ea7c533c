#include "kl/core/fsl/lock.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>

#include "kl/core/tests/support/temp_dir.hpp"

namespace ovik_kl::core::fsl {
namespace {

using ovik_kl::testing::read_file;
using ovik_kl::testing::TempDir;
using ovik_kl::testing::write_file;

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

TEST(LedgerLock, NamesTheHolderFromTheFile) {
  TempDir dir;
  std::string path = dir.file("log.jsonl.lock");
  Holder holder(path);
  ASSERT_TRUE(holder.ready());
  auto held = acquire_ledger_lock(path);
  ASSERT_FALSE(held.has_value());
  EXPECT_EQ(held.error().display(),
            fmt::format("the knowledge layer is open in another process (pid {}, lock {})", holder.pid(), path));

  struct Case {
    std::string content;
    std::optional<std::uint32_t> holder;
  };
  const Case cases[] = {{"4321\n", 4321}, {" +17 ", 17}, {"", std::nullopt}, {"-1", std::nullopt},
                        {"12a", std::nullopt}, {"4294967296", std::nullopt}};
  for (const Case& c : cases) {
    write_file(path, c.content);
    auto attempt = acquire_ledger_lock(path);
    ASSERT_FALSE(attempt.has_value());
    EXPECT_EQ(attempt.error().holder, c.holder) << c.content;
  }
  EXPECT_EQ(acquire_ledger_lock(path).error().display(),
            fmt::format("the knowledge layer is open in another process (lock {})", path));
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

}  // namespace
}  // namespace ovik_kl::core::fsl
