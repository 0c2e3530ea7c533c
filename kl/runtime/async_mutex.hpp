#pragma once
// A mutex that an asynchronous task waits for without blocking its thread: a task that
// finds it held is parked until the holder lets go. For a read-modify-write that must not
// interleave with another of the same kind across tasks and threads. A one-permit
// AsyncSemaphore that is never closed.

#include <optional>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "kl/runtime/async_semaphore.hpp"

namespace ovik_kl::engine {

/// Invariants:
/// - at most one guard holds the mutex at a time;
/// - a release hands the mutex straight to the task that has waited longest;
/// - a waiting task that is cancelled ends with operation_aborted and holds nothing.
/// A guard keeps the shared state alive, so it may outlive the mutex. Any thread may take
/// or release it; it is not recursive (a holder that locks again waits for itself).
class AsyncMutex {
 public:
  class Guard;

  AsyncMutex() = default;
  AsyncMutex(const AsyncMutex&) = delete;
  AsyncMutex& operator=(const AsyncMutex&) = delete;

  /// Completes holding the mutex; parks the task while another guard holds it.
  boost::asio::awaitable<Guard> lock();

  /// A guard when the mutex is free now and nobody waits for it, else none.
  std::optional<Guard> try_lock();

  bool locked() const { return semaphore_.available() == 0; }

 private:
  // Takes the semaphore by value, so a waiter never reaches into the mutex object.
  static boost::asio::awaitable<Guard> wait_for_hold(AsyncSemaphore semaphore);

  AsyncSemaphore semaphore_{1};
};

/// Holds the mutex until destroyed or released; moving it hands the hold on.
class AsyncMutex::Guard {
 public:
  Guard(Guard&& other) noexcept = default;
  Guard& operator=(Guard&& other) noexcept = default;
  Guard(const Guard&) = delete;
  Guard& operator=(const Guard&) = delete;
  ~Guard() = default;

  /// Lets go of the mutex now; later calls do nothing.
  void release() { permit_.release(); }
  bool holds() const { return permit_.holds(); }

 private:
  friend class AsyncMutex;
  explicit Guard(AsyncSemaphore::Permit permit) : permit_(std::move(permit)) {}
  AsyncSemaphore::Permit permit_;
};

}  // namespace ovik_kl::engine
