#pragma once
// A wake signal for one task at a time: a notify wakes one waiting task, and a notify
// given while no task waits is kept (one at most) and ends the next wait at once.

#include <chrono>
#include <memory>
#include <optional>

#include <boost/asio/awaitable.hpp>

namespace ovik_kl::engine {

namespace detail {
struct NotifyState;
}

/// Invariants:
/// - each notify_one wakes at most one wait: it goes to a task that waits and has not
///   been handed a wake yet, else it is kept as the one stored permit (a second notify
///   while the permit is stored changes nothing);
/// - a wait consumes a stored permit at once, else parks until handed a wake;
/// - a waiting task that is cancelled ends with operation_aborted; a wake handed to it
///   and not yet taken is kept as the stored permit, so no wake is lost.
/// Which of several waiting tasks gets a wake is not fixed. Copies share the state; any
/// thread may notify or wait. Async waits support per-operation cancellation emitted on
/// the waiting coroutine's executor, which must serialise its handlers.
class Notify {
 public:
  Notify();

  void notify_one() const;

  /// Completes once this wait has a wake (a stored permit or a notify_one).
  boost::asio::awaitable<void> wait() const;
  /// Blocking form: true with a wake, false when `limit` passed first.
  bool wait_blocking(std::optional<std::chrono::steady_clock::duration> limit = std::nullopt) const;

  /// Whether a permit is stored now.
  bool has_permit() const;

 private:
  std::shared_ptr<detail::NotifyState> state_;
};

}  // namespace ovik_kl::engine
