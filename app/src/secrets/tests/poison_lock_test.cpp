// A lock left by an exception is poisoned for every later holder; one left normally is
// not.

#include <gtest/gtest.h>

#include <stdexcept>

#include "app/src/secrets/poison_lock.hpp"

namespace zelto::secrets {
namespace {

// Leaves lock scopes normally and by exception and then checks the poison flag; on the shared
// lock, an exception poisons through the write guard but not through the read guard.
TEST(PoisonLockTest, ExceptionLeavingTheCriticalSectionPoisons) {
  PoisonMutex mutex;
  { auto guard = mutex.lock(); }
  EXPECT_FALSE(mutex.lock().poisoned());
  try {
    auto guard = mutex.lock();
    throw std::runtime_error("holder failed");
  } catch (const std::runtime_error&) {
  }
  EXPECT_TRUE(mutex.lock().poisoned());

  PoisonSharedMutex shared;
  try {
    auto reader = shared.read();
    throw std::runtime_error("reader failed");
  } catch (const std::runtime_error&) {
  }
  EXPECT_FALSE(shared.poisoned());
  try {
    auto writer = shared.write();
    throw std::runtime_error("writer failed");
  } catch (const std::runtime_error&) {
  }
  EXPECT_TRUE(shared.poisoned());
}

TEST(PoisonLockTest, GuardTakenDuringUnwindingPoisonsOnlyByItsOwnException) {
  PoisonMutex mutex;
  struct LocksWhileUnwinding {
    PoisonMutex& mutex;
    // This guard is taken and released while "outer" is already in flight. Merely checking for an
    // active exception at release would poison the mutex; the exception has to start while the
    // guard is held.
    ~LocksWhileUnwinding() { auto guard = mutex.lock(); }
  };
  try {
    LocksWhileUnwinding locker{mutex};
    throw std::runtime_error("outer");
  } catch (const std::runtime_error&) {
  }
  EXPECT_FALSE(mutex.poisoned());
}

}  // namespace
}  // namespace zelto::secrets
