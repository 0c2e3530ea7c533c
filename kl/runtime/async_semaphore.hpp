#pragma once
// The one way an asynchronous task of the engine parks until it may go on: a counting
// semaphore that hands its permits to waiting tasks in arrival order and can be closed.
// The one-permit gate, the async mutex and the async reader-writer lock are views of it.

#include <cstddef>
#include <memory>
#include <optional>
#include <utility>

#include <boost/asio/awaitable.hpp>

namespace ovik_kl::engine {

namespace detail {
struct SemaphoreState;
}

/// Invariants:
/// - the permits held at a time never exceed `capacity()`; copies of the semaphore share
///   them, and a permit keeps the shared state alive, so it may outlive every copy;
/// - waiters are served first come, first served: a returned permit goes straight to the
///   oldest waiter, and a request that does not fit yet holds back every later one, even
///   one that would fit (so a request for many permits is never starved by small ones);
/// - once closed, every waiter and every later acquire is refused; permits held stay
///   valid until they are returned, which then wakes nobody;
/// - a waiting task that is cancelled ends with operation_aborted and holds nothing, and
///   its place no longer holds back the waiters behind it; a hand-off that raced the
///   cancellation is passed on to the next waiter.
/// Any thread may acquire or return permits. Waits support per-operation cancellation,
/// emitted on the waiting coroutine's executor, which must serialise its handlers (a
/// strand or an io_context run by one thread). A hand-off wakes every parked task of the
/// semaphore once; those handed nothing park again, so it suits a handful of waiters.
class AsyncSemaphore {
 public:
  class Permit;

  explicit AsyncSemaphore(std::size_t capacity);

  /// Completes holding `count` permits, parking the task until they are handed to it.
  /// Throws boost::system::system_error with operation_aborted when the semaphore is
  /// closed before or during the wait, and std::invalid_argument at once when `count` is
  /// 0 or more than the capacity (such a wait could never end).
  boost::asio::awaitable<Permit> acquire(std::size_t count = 1) const;
  /// The same wait for a semaphore that may be closed: none once it is.
  boost::asio::awaitable<std::optional<Permit>> acquire_unless_closed(std::size_t count = 1) const;

  /// `count` permits when they are free now and nobody waits ahead, else none; never waits.
  std::optional<Permit> try_acquire(std::size_t count = 1) const;

  /// Refuses every waiter and every later acquire; closing again does nothing.
  void close();
  bool closed() const;

  /// Permits not held right now.
  std::size_t available() const;
  std::size_t capacity() const;

 private:
  std::shared_ptr<detail::SemaphoreState> state_;
};

/// Permits held until destroyed or released; moving it hands the hold on.
class AsyncSemaphore::Permit {
 public:
  Permit(Permit&& other) noexcept : state_(std::move(other.state_)), count_(std::exchange(other.count_, 0)) {}
  Permit& operator=(Permit&& other) noexcept {
    if (this != &other) {
      release();
      state_ = std::move(other.state_);
      count_ = std::exchange(other.count_, 0);
    }
    return *this;
  }
  Permit(const Permit&) = delete;
  Permit& operator=(const Permit&) = delete;
  ~Permit() { release(); }

  /// Returns the permits now, handing them to the waiters they let in; later calls do
  /// nothing.
  void release();
  bool holds() const { return state_ != nullptr; }
  /// How many permits it holds; 0 once released or moved from.
  std::size_t count() const { return count_; }

 private:
  friend struct detail::SemaphoreState;
  Permit(std::shared_ptr<detail::SemaphoreState> state, std::size_t count) : state_(std::move(state)), count_(count) {}
  std::shared_ptr<detail::SemaphoreState> state_;
  std::size_t count_;
};

}  // namespace ovik_kl::engine
