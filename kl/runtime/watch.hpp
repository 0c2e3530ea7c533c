#pragma once
// Waking waiters when shared state changes: the event count every async primitive of the
// engine waits on, and the watch cell that carries the engine's stop signal.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>

#include <boost/asio/awaitable.hpp>

namespace ovik_kl::engine {

namespace detail {
struct EventCountState;
struct WatchCell;
}  // namespace detail

/// A counter that only grows. A waiter reads `epoch()`, checks its condition, and when the
/// condition does not hold yet waits for the epoch to move past what it read; a writer
/// changes the state first and then calls `advance()`. Read in that order no wake-up is
/// lost, because a change made after the check also moves the epoch after the read.
///
/// Any thread may call `advance()`; it never waits on a waiter (async waiters are resumed
/// by posting to their own executor). An async wait keeps its executor's work alive until
/// it completes, and supports per-operation cancellation; the cancellation must be emitted
/// on the waiting coroutine's executor, which must serialise its handlers (a strand or an
/// io_context run by one thread).
class EventCount {
 public:
  EventCount();
  ~EventCount();  // pending async waits complete with operation_aborted
  EventCount(const EventCount&) = delete;
  EventCount& operator=(const EventCount&) = delete;

  std::uint64_t epoch() const;
  /// Moves the epoch on and wakes every waiter, blocking and async.
  void advance();

  /// Completes once the epoch differs from `seen`; throws boost::system::system_error
  /// (operation_aborted) when cancelled first.
  boost::asio::awaitable<void> async_wait_past(std::uint64_t seen) const;
  /// Blocks the calling thread until the epoch differs from `seen`, or until `limit`
  /// passes (answers false then).
  bool wait_past(std::uint64_t seen,
                 std::optional<std::chrono::steady_clock::duration> limit = std::nullopt) const;

 private:
  std::shared_ptr<detail::EventCountState> state_;
};

/// Why a watch waiter woke: the flag is raised, or the sending side closed without raising it.
enum class WatchWake { raised, closed };

/// The receiving side of a watch cell; copies share the cell.
class WatchReceiver {
 public:
  bool raised() const;
  bool closed() const;

  /// Completes at once when the flag is already raised or the cell closed, else on the
  /// change. A raised flag wins over a close.
  boost::asio::awaitable<WatchWake> async_wait() const;
  /// Blocking form; none when `limit` passed first.
  std::optional<WatchWake> wait(
      std::optional<std::chrono::steady_clock::duration> limit = std::nullopt) const;

 private:
  friend class WatchSender;
  explicit WatchReceiver(std::shared_ptr<detail::WatchCell> cell);
  std::shared_ptr<detail::WatchCell> cell_;
};

/// The sending side of a watch cell holding one boolean. It starts false and only ever
/// goes to true; raising it again changes nothing and wakes nobody. Destroying the sender
/// closes the cell, which wakes the receivers too.
class WatchSender {
 public:
  WatchSender();
  ~WatchSender();
  WatchSender(const WatchSender&) = delete;
  WatchSender& operator=(const WatchSender&) = delete;

  void raise();
  bool raised() const;
  void close();
  WatchReceiver subscribe() const;

 private:
  std::shared_ptr<detail::WatchCell> cell_;
};

}  // namespace ovik_kl::engine
