#pragma once
// A mutex that an asynchronous task waits for without blocking its thread: a task that
// finds it held is parked until the holder lets go. For a read-modify-write that must not
// interleave with another of the same kind across tasks and threads.

#include <atomic>
#include <optional>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "kl/runtime/watch.hpp"

namespace ovik_kl::engine {

/// Invariants:
/// - at most one guard holds the mutex at a time;
/// - a release wakes every parked task; each tries again and one of them wins, so the
///   order among waiters is not first come, first served;
/// - a waiting task that is cancelled ends with operation_aborted and holds nothing.
/// The mutex must outlive its guards. Any thread may take or release it.
class AsyncMutex {
 public:
  class Guard;

  AsyncMutex() = default;
  AsyncMutex(const AsyncMutex&) = delete;
  AsyncMutex& operator=(const AsyncMutex&) = delete;

  /// Completes holding the mutex; parks the task while another guard holds it.
  boost::asio::awaitable<Guard> lock();

  /// A guard when the mutex is free now, else none.
  std::optional<Guard> try_lock();

  bool locked() const { return held_.load(std::memory_order_acquire); }

 private:
  bool try_acquire();
  void release();

  std::atomic<bool> held_{false};
  EventCount released_;
};

/// Holds the mutex until destroyed or released; moving it hands the hold on.
class AsyncMutex::Guard {
 public:
  Guard(Guard&& other) noexcept : mutex_(other.mutex_) { other.mutex_ = nullptr; }
  Guard& operator=(Guard&& other) noexcept {
    if (this != &other) {
      release();
      mutex_ = other.mutex_;
      other.mutex_ = nullptr;
    }
    return *this;
  }
  Guard(const Guard&) = delete;
  Guard& operator=(const Guard&) = delete;
  ~Guard() { release(); }

  /// Lets go of the mutex now; later calls do nothing.
  void release() {
    if (mutex_ != nullptr) std::exchange(mutex_, nullptr)->release();
  }
  bool holds() const { return mutex_ != nullptr; }

 private:
  friend class AsyncMutex;
  explicit Guard(AsyncMutex& mutex) : mutex_(&mutex) {}
  AsyncMutex* mutex_;
};

}  // namespace ovik_kl::engine
