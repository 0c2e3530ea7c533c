/*
 * Exercises the lock on `context.lock` in a data folder by contending for it with real `flock`
 * holders in other processes and with a second descriptor of this one. Errors and mid-wait changes
 * are injected through forwarding file operations, which alter some calls and pass the others to
 * the real ones. The timing checks need the holder to have its lock first, so that is asserted
 * before the clock starts.
 */
#include "app/src/context/context_lock.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "app/src/lib/tests/support/flock_holder.hpp"
#include "kl/core/tests/support/forwarding_ops.hpp"
#include "kl/core/tests/support/temp_dir.hpp"

namespace zelto::context {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using zelto::testing::FlockHolder;
using zelto::testing::FlockHolderOptions;

// A path that cannot be read gives 0, which matches no mode expected here, so a missing file shows
// up as a failed comparison.
unsigned mode_of(const fs::path& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return 0;
  return info.st_mode & 07777;
}

// `pid_part` goes in as given, with its leading space and parentheses, as in " (pid 4242)", or
// empty when no pid is named.
std::string held_text(const fs::path& folder, const std::string& pid_part) {
  return "your own development data in " + folder.string() + " is already open in another window" + pid_part +
         ": one window at a time can run on it, so quit that one, or open a simulated context, which runs beside it";
}

class ContextLockTest : public ::testing::Test {
 protected:
  ContextLockTest() { fs::create_directories(folder); }
  ovik_kl::testing::TempDir temp;
  const fs::path folder = temp.path() / "data" / "works.quenth.zelto.dev";
  const std::string lock_path = (folder / "context.lock").string();
};

TEST_F(ContextLockTest, AHolderThatExitsWithinTheWaitHandsTheLockOverAndThePidReplacesTheOldText) {
  // The old text is longer than a pid, so a write without a truncation would leave its tail behind
  // and fail the comparison below.
  FlockHolder holder(lock_path, FlockHolderOptions{.text = "4242 and a longer text than a pid", .hold = 2s});
  ASSERT_TRUE(holder.locked()) << holder.first_line();

  const auto start = Clock::now();
  auto lock = take_context_lock(folder, 5s);
  const auto waited = Clock::now() - start;
  ASSERT_TRUE(lock.has_value()) << lock.error();
  // The bound is below the two seconds of the hold because the clock starts only after the holder
  // has locked, when part of the hold may already be spent.
  EXPECT_GE(waited, 1s) << "the lock was taken while the holder still had it";
  EXPECT_LT(waited, 5s);
  EXPECT_EQ(ovik_kl::testing::read_file(lock_path), std::to_string(::getpid()));

  EXPECT_FALSE(FlockHolder::another_process_can_lock(lock_path));
  ::close(lock->fd);
  EXPECT_TRUE(FlockHolder::another_process_can_lock(lock_path));
}

TEST_F(ContextLockTest, AHolderThatNeverLetsGoIsNamedByItsPidAfterTheWait) {
  FlockHolder holder(lock_path, FlockHolderOptions{.write_pid = true});
  ASSERT_TRUE(holder.locked()) << holder.first_line();

  const auto start = Clock::now();
  auto lock = take_context_lock(folder, 5s);
  const auto waited = Clock::now() - start;
  ASSERT_FALSE(lock.has_value());
  EXPECT_EQ(lock.error(), held_text(folder, " (pid " + std::to_string(holder.pid()) + ")"));
  EXPECT_GE(waited, 5s);
  EXPECT_LT(waited, 7s);
}

TEST_F(ContextLockTest, TheHeldRefusalNamesThePidOnlyWhenTheFileHoldsAnUnsigned32BitNumber) {
  struct Case {
    std::string content;
    std::string pid_part;
  };
  // Blanks around the number and a leading plus are accepted; 4294967295 is 2^32 - 1 and still
  // fits, while one more drops the pid from the message. The last literal is split because a hex
  // escape takes every hex digit that follows, so "\xff4242" would be one oversized escape.
  const std::vector<Case> cases{
      {"4242", " (pid 4242)"},     {" 4242\n", " (pid 4242)"}, {"+4242", " (pid 4242)"},
      {"4294967295", " (pid 4294967295)"},
      {"abc", ""},                 {"", ""},                   {"4294967296", ""},
      {"-4242", ""},               {"42 42", ""},              {"\xff" "4242", ""},
  };
  for (const Case& c : cases) {
    FlockHolder holder(lock_path, c.content);
    ASSERT_TRUE(holder.locked()) << holder.first_line();
    auto lock = take_context_lock(folder, 20ms);
    ASSERT_FALSE(lock.has_value()) << "content " << c.content;
    EXPECT_EQ(lock.error(), held_text(folder, c.pid_part)) << "content " << c.content;
  }
}

TEST_F(ContextLockTest, ASecondDescriptorOfThisSameProcessIsRefusedWhileTheFirstIsOpen) {
  auto& ops = *ovik_kl::core::fsl::posix_file_ops();
  ContextLockOutcome first = lock_context_file(folder, 0ns, ops);
  ASSERT_TRUE(std::holds_alternative<ContextLockFile>(first));

  // `flock` ties a lock to the open file description, not to the process, so a second open here
  // conflicts as a stranger's would, and the pid reported is this process's own.
  EXPECT_EQ(lock_context_file(folder, 30ms, ops),
            ContextLockOutcome(ContextLockHeld{static_cast<std::uint32_t>(::getpid())}));

  ::close(std::get<ContextLockFile>(first).fd);
  ContextLockOutcome again = lock_context_file(folder, 0ns, ops);
  ASSERT_TRUE(std::holds_alternative<ContextLockFile>(again));
  ::close(std::get<ContextLockFile>(again).fd);
}

// Runs `on_refusal` once, at the first refused lock, between two attempts of the wait.
class OnFirstRefusal final : public ovik_kl::testing::ForwardingOps {
 public:
  explicit OnFirstRefusal(std::function<void()> on_refusal) : on_refusal_(std::move(on_refusal)) {}
  std::error_code try_lock(int fd) override {
    std::error_code refused = real().try_lock(fd);
    // The callback is emptied before it runs, so later refusals find nothing to call. The real
    // attempt comes first, so what the callback changes can only affect the attempts after it.
    if (refused && on_refusal_) std::exchange(on_refusal_, nullptr)();
    return refused;
  }

 private:
  std::function<void()> on_refusal_;
};

TEST_F(ContextLockTest, ALockFileRemovedOrReplacedDuringTheWaitIsRefusedAndNoLockStaysOnTheOldFile) {
  for (bool made_anew : {false, true}) {
    fs::remove(lock_path);
    FlockHolder holder(lock_path, FlockHolderOptions{.write_pid = true});
    ASSERT_TRUE(holder.locked()) << holder.first_line();
    // This descriptor keeps the first file reachable after its name is gone, which the `flock`
    // check at the end depends on.
    const int old_file = ::open(lock_path.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(old_file, 0);

    // Someone removes the file (and perhaps makes a new one) while the holder still has
    // it; then the holder exits, so the wait ends with a lock on the removed file.
    OnFirstRefusal ops([&] {
      // The removal must come before the release: the other way round, the waiting call could lock
      // the file while its name still pointed to it, and succeed.
      fs::remove(lock_path);
      if (made_anew) ovik_kl::testing::write_file(lock_path, "");
      holder.release();
    });
    auto lock = take_context_lock(folder, 5s, ops);
    ASSERT_FALSE(lock.has_value()) << "made anew " << made_anew;
    EXPECT_EQ(lock.error(), folder.string() + " was removed while this waited for it") << "made anew " << made_anew;

    // A descriptor left open by the refused call would still hold the lock and make this fail;
    // LOCK_NB turns that into an error instead of a hang.
    EXPECT_EQ(::flock(old_file, LOCK_EX | LOCK_NB), 0) << "the removed file is still locked; made anew " << made_anew;
    ::close(old_file);
    if (made_anew) {
      EXPECT_TRUE(FlockHolder::another_process_can_lock(lock_path));
    }
  }
}

// Fails the named call with EIO.
class FailingCall final : public ovik_kl::testing::ForwardingOps {
 public:
  explicit FailingCall(std::string call) : call_(std::move(call)) {}
  std::error_code truncate(int fd, std::uint64_t length) override {
    return call_ == "truncate" ? io_error() : real().truncate(fd, length);
  }
  std::expected<std::size_t, std::error_code> write(int fd, const char* data, std::size_t length) override {
    if (call_ == "write") return std::unexpected(io_error());
    return real().write(fd, data, length);
  }
  std::error_code data_sync(int fd) override { return call_ == "data_sync" ? io_error() : real().data_sync(fd); }
  std::expected<ovik_kl::core::fsl::FileInfo, std::error_code> fstat(int fd) override {
    if (call_ == "fstat") return std::unexpected(io_error());
    return real().fstat(fd);
  }
  std::error_code try_lock(int fd) override { return call_ == "try_lock" ? io_error() : real().try_lock(fd); }

 private:
  static std::error_code io_error() { return {EIO, std::system_category()}; }
  std::string call_;
};

TEST_F(ContextLockTest, AFailingCallAnswersThePathAndTheErrorAndLetsTheFileGo) {
  for (std::string call : {"fstat", "try_lock", "truncate", "write", "data_sync"}) {
    FailingCall ops(call);
    auto lock = take_context_lock(folder, 5s, ops);
    ASSERT_FALSE(lock.has_value()) << call;
    EXPECT_EQ(lock.error(), lock_path + ": Input/output error") << call;
    // Another process getting the lock shows that the failed call kept no locked descriptor open,
    // whichever step failed.
    EXPECT_TRUE(FlockHolder::another_process_can_lock(lock_path)) << call;
  }

  // Here the errors come from the real file system: a plain file used as a parent is reported with
  // the folder's path, a directory in place of the lock file with the lock's.
  const fs::path in_the_way = temp.path() / "a file";
  ovik_kl::testing::write_file(in_the_way.string(), "");
  EXPECT_EQ(take_context_lock(in_the_way / "data", 5s).error(), (in_the_way / "data").string() + ": Not a directory");
  const fs::path lock_is_a_folder = temp.path() / "odd";
  fs::create_directories(lock_is_a_folder / "context.lock");
  EXPECT_EQ(take_context_lock(lock_is_a_folder, 5s).error(),
            (lock_is_a_folder / "context.lock").string() + ": Is a directory");
}

TEST_F(ContextLockTest, NewFoldersAre0700AndANewLockFile0600WhateverTheUmaskAllowsWhileOldOnesKeepTheirModes) {
  const fs::path old_folder = temp.path() / "home";
  fs::create_directories(old_folder);
  fs::permissions(old_folder, static_cast<fs::perms>(0755));
  const fs::path data = old_folder / "share" / "works.quenth.zelto.dev";

  // A umask of 0 lets every requested mode bit through, so a mode that is too wide can't be
  // hidden. It is process-wide, so it is put back before the first assertion can leave the test.
  const mode_t before = ::umask(0);
  auto lock = take_context_lock(data, 5s);
  ::umask(before);
  ASSERT_TRUE(lock.has_value()) << lock.error();
  ::close(lock->fd);

  EXPECT_EQ(mode_of(old_folder), 0755u);
  EXPECT_EQ(mode_of(old_folder / "share"), 0700u);
  EXPECT_EQ(mode_of(data), 0700u);
  EXPECT_EQ(mode_of(data / "context.lock"), 0600u);
}

}  // namespace
}  // namespace zelto::context
