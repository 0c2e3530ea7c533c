#include "kl/core/fsl/lock.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include "kl/core/tests/support/temp_dir.hpp"

namespace ovik_kl::core::fsl {
namespace {

// Whether a forked child can take the exclusive lock without waiting.
bool child_can_lock(const std::string& path) {
  const pid_t child = ::fork();
  if (child == 0) {
    const int fd = ::open(path.c_str(), O_RDWR);
    ::_exit(fd >= 0 && ::flock(fd, LOCK_EX | LOCK_NB) == 0 ? 0 : 1);
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

TEST(LedgerLockRelease, DropsTheLockAtOnceAndOnlyOnce) {
  ovik_kl::testing::TempDir dir;
  const std::string path = dir.file("log.jsonl.lock");
  auto lock = acquire_ledger_lock(path);
  ASSERT_TRUE(lock.has_value());
  EXPECT_FALSE(child_can_lock(path));
  lock->release();
  EXPECT_FALSE(lock->held());
  EXPECT_EQ(lock->path(), path);
  EXPECT_TRUE(child_can_lock(path));
  lock->release();  // nothing left to close

  // The lock can be taken again in this process after the release.
  auto again = acquire_ledger_lock(path);
  EXPECT_TRUE(again.has_value());
}

}  // namespace
}  // namespace ovik_kl::core::fsl
