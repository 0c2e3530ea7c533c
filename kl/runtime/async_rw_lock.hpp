#pragma once
// A reader-writer lock that an asynchronous task waits for without blocking its thread:
// any number of readers hold it together, a writer holds it alone. An AsyncSemaphore
// whose capacity is the whole lock: a reader takes one permit, a writer all of them.

#include <cstddef>
#include <limits>
#include <optional>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "kl/runtime/async_semaphore.hpp"

namespace ovik_kl::engine {

/// Invariants:
/// - a write guard excludes every other guard; read guards overlap freely;
/// - tasks are let in strictly in arrival order, so neither side starves: a waiting
///   writer holds back every reader that comes after it (a steady stream of overlapping
///   readers cannot keep it out), and it waits only for the readers already in or ahead
///   of it; when it lets go, the run of readers queued before the next writer enters
///   together;
/// - a waiting task that is cancelled ends with operation_aborted and holds nothing, and
///   the readers it held back go in if nothing else bars them.
/// The cost of that order: a task holding the read side must not wait for the read side
/// again, nor for a task that does, since a writer queued between them waits for it and
/// it for the writer. The try forms refuse whenever anybody waits, for the same reason.
/// Guards keep the shared state alive, so they may outlive the lock. Waits support
/// per-operation cancellation, emitted on the waiting coroutine's executor, which must
/// serialise its handlers. Any thread may take or release either side.
class AsyncRwLock {
 public:
  class ReadGuard;
  class WriteGuard;

  AsyncRwLock() = default;
  AsyncRwLock(const AsyncRwLock&) = delete;
  AsyncRwLock& operator=(const AsyncRwLock&) = delete;

  /// Completes holding the read side; parks the task while a writer holds the lock or
  /// waits ahead of it.
  boost::asio::awaitable<ReadGuard> lock_shared();
  /// Completes holding the lock alone; parks the task until every guard taken before it
  /// is released.
  boost::asio::awaitable<WriteGuard> lock();

  /// The read side when no writer holds or waits for the lock now, else none.
  std::optional<ReadGuard> try_lock_shared();
  /// The whole lock when nobody holds or waits for it now, else none.
  std::optional<WriteGuard> try_lock();

 private:
  static constexpr std::size_t kWholeLock = std::numeric_limits<std::size_t>::max();

  // Take the semaphore by value, so a waiter never reaches into the lock object.
  static boost::asio::awaitable<ReadGuard> wait_for_read(AsyncSemaphore semaphore);
  static boost::asio::awaitable<WriteGuard> wait_for_write(AsyncSemaphore semaphore);

  AsyncSemaphore semaphore_{kWholeLock};
};

/// Holds the read side until destroyed or released; moving it hands the hold on.
class AsyncRwLock::ReadGuard {
 public:
  ReadGuard(ReadGuard&& other) noexcept = default;
  ReadGuard& operator=(ReadGuard&& other) noexcept = default;
  ReadGuard(const ReadGuard&) = delete;
  ReadGuard& operator=(const ReadGuard&) = delete;
  ~ReadGuard() = default;

  /// Lets go of the read side now; later calls do nothing.
  void release() { permit_.release(); }
  bool holds() const { return permit_.holds(); }

 private:
  friend class AsyncRwLock;
  explicit ReadGuard(AsyncSemaphore::Permit permit) : permit_(std::move(permit)) {}
  AsyncSemaphore::Permit permit_;
};

/// Holds the whole lock until destroyed or released; moving it hands the hold on.
class AsyncRwLock::WriteGuard {
 public:
  WriteGuard(WriteGuard&& other) noexcept = default;
  WriteGuard& operator=(WriteGuard&& other) noexcept = default;
  WriteGuard(const WriteGuard&) = delete;
  WriteGuard& operator=(const WriteGuard&) = delete;
  ~WriteGuard() = default;

  /// Lets go of the lock now; later calls do nothing.
  void release() { permit_.release(); }
  bool holds() const { return permit_.holds(); }

 private:
  friend class AsyncRwLock;
  explicit WriteGuard(AsyncSemaphore::Permit permit) : permit_(std::move(permit)) {}
  AsyncSemaphore::Permit permit_;
};

}  // namespace ovik_kl::engine
