#pragma once
// A counting semaphore that an asynchronous task waits on without blocking its thread:
// at most a fixed number of permits are out at once, and a task that finds none left is
// parked until one comes back. For bounding how many tasks of one kind (connections of a
// server, say) run at the same time.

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
/// - at most `permits` permits are held at a time; copies of the semaphore share them;
/// - a returned permit wakes every parked task; each tries again and one of them wins, so
///   the order among waiters is not first come, first served;
/// - a waiting task that is cancelled ends with operation_aborted and holds nothing.
/// A permit keeps the shared state alive, so it may outlive every copy of the semaphore.
/// Any thread may acquire or return a permit.
class AsyncSemaphore {
 public:
  class Permit;

  explicit AsyncSemaphore(std::size_t permits);

  /// Completes holding one permit; parks the task while none is left.
  boost::asio::awaitable<Permit> acquire() const;

  /// A permit when one is left now, else none.
  std::optional<Permit> try_acquire() const;

  /// Permits not held right now.
  std::size_t available() const;

 private:
  std::shared_ptr<detail::SemaphoreState> state_;
};

/// One permit, held until destroyed or released; moving it hands the hold on.
class AsyncSemaphore::Permit {
 public:
  Permit(Permit&& other) noexcept = default;
  Permit& operator=(Permit&& other) noexcept {
    if (this != &other) {
      release();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  Permit(const Permit&) = delete;
  Permit& operator=(const Permit&) = delete;
  ~Permit() { release(); }

  /// Returns the permit now; later calls do nothing.
  void release();
  bool holds() const { return state_ != nullptr; }

 private:
  friend class AsyncSemaphore;
  explicit Permit(std::shared_ptr<detail::SemaphoreState> state) : state_(std::move(state)) {}
  std::shared_ptr<detail::SemaphoreState> state_;
};

}  // namespace ovik_kl::engine
