#pragma once
// Locks that remember that a holder left by an exception. The data they guard may then
// be half-changed, so each user decides what a poisoned lock means for it: the secret
// store refuses to trust its entry table and cache, while the account and the keychain
// session are used anyway (their values are replaced whole, never half-written).

#include <atomic>
#include <exception>
#include <mutex>
#include <shared_mutex>

namespace zelto::secrets {

/// Marks `flag` when the guard that owns it is destroyed by an exception's unwinding.
class PoisonWatch {
 public:
  explicit PoisonWatch(std::atomic<bool>& flag) : flag_(flag), exceptions_(std::uncaught_exceptions()) {}
  ~PoisonWatch() {
    if (std::uncaught_exceptions() > exceptions_) flag_.store(true, std::memory_order_release);
  }
  PoisonWatch(const PoisonWatch&) = delete;
  PoisonWatch& operator=(const PoisonWatch&) = delete;

 private:
  std::atomic<bool>& flag_;
  int exceptions_;
};

/// A mutex whose guard poisons it when an exception leaves the critical section.
class PoisonMutex {
 public:
  class Guard {
   public:
    explicit Guard(PoisonMutex& mutex) : mutex_(mutex), lock_(mutex.mutex_), watch_(mutex.poisoned_) {}
    /// Whether an earlier holder left by an exception.
    bool poisoned() const { return mutex_.poisoned(); }

   private:
    PoisonMutex& mutex_;
    std::unique_lock<std::mutex> lock_;
    PoisonWatch watch_;
  };

  Guard lock() { return Guard(*this); }
  bool poisoned() const { return poisoned_.load(std::memory_order_acquire); }

 private:
  std::mutex mutex_;
  std::atomic<bool> poisoned_{false};
};

/// A reader-writer lock with the same memory of an exception left by a writer.
class PoisonSharedMutex {
 public:
  class WriteGuard {
   public:
    explicit WriteGuard(PoisonSharedMutex& mutex) : lock_(mutex.mutex_), watch_(mutex.poisoned_) {}

   private:
    std::unique_lock<std::shared_mutex> lock_;
    PoisonWatch watch_;
  };
  // A reader changes nothing, so leaving by an exception poisons nothing.
  using ReadGuard = std::shared_lock<std::shared_mutex>;

  WriteGuard write() { return WriteGuard(*this); }
  ReadGuard read() { return ReadGuard(mutex_); }
  bool poisoned() const { return poisoned_.load(std::memory_order_acquire); }

 private:
  std::shared_mutex mutex_;
  std::atomic<bool> poisoned_{false};
};

}  // namespace zelto::secrets
