#include "kl/runtime/watch.hpp"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <list>
#include <mutex>
#include <utility>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/error_code.hpp>

namespace ovik_kl::engine {

namespace asio = boost::asio;
using boost::system::error_code;

namespace detail {

// One parked async wait. Its executor is the waiting coroutine's, with work tracked so
// that the context stays running while the wait is parked.
struct EventWaiter {
  std::uint64_t id = 0;
  asio::any_completion_handler<void(error_code)> handler;
  asio::any_io_executor executor;
  asio::cancellation_slot slot;  // connected only when this wait installed a handler in it
};

// Parked waits sit in a list, so removing a cancelled one never moves the others: Asio
// 1.81's any_completion_handler recurses without end when it is move-assigned, which a
// vector's erase from the middle would do. Waiters are only ever move-constructed.
using EventWaiters = std::list<EventWaiter>;

struct EventCountState {
  mutable std::mutex mutex;
  mutable std::condition_variable changed;
  std::uint64_t epoch = 0;
  std::uint64_t last_waiter_id = 0;
  EventWaiters waiters;

  // Resumes the waiter on its own executor, never inline: the caller may hold locks of its
  // own (the ledger append runs under the engine lock). The slot is cleared there too,
  // since the cancellation signal is emitted on that executor and must not race the clear.
  static void complete(EventWaiter waiter, error_code ec) {
    asio::any_io_executor executor = waiter.executor;
    asio::post(executor, [w = std::move(waiter), ec]() mutable {
      if (w.slot.is_connected()) w.slot.clear();
      std::move(w.handler)(ec);
    });
  }

  void cancel(std::uint64_t id) {
    std::unique_lock lock(mutex);
    auto it = std::find_if(waiters.begin(), waiters.end(),
                           [id](const EventWaiter& w) { return w.id == id; });
    if (it == waiters.end()) return;  // already woken; its completion is on its way
    EventWaiter waiter = std::move(*it);
    waiters.erase(it);
    lock.unlock();
    complete(std::move(waiter), asio::error::operation_aborted);
  }

  EventWaiters take_waiters() {
    EventWaiters taken;
    taken.swap(waiters);
    return taken;
  }
};

namespace {

template <class Handler>
void park(const std::shared_ptr<EventCountState>& state, std::uint64_t seen, Handler handler) {
  auto slot = asio::get_associated_cancellation_slot(handler);
  asio::any_io_executor executor = asio::prefer(asio::get_associated_executor(handler),
                                                asio::execution::outstanding_work.tracked);
  EventWaiter waiter{0, std::move(handler), std::move(executor), {}};

  std::unique_lock lock(state->mutex);
  if (state->epoch != seen) {
    lock.unlock();
    EventCountState::complete(std::move(waiter), {});
    return;
  }
  waiter.id = ++state->last_waiter_id;
  if (slot.is_connected()) {
    waiter.slot = slot;
    slot.assign([weak = std::weak_ptr<EventCountState>(state),
                 id = waiter.id](asio::cancellation_type type) {
      if (type == asio::cancellation_type::none) return;
      if (auto live = weak.lock()) live->cancel(id);
    });
  }
  state->waiters.push_back(std::move(waiter));
}

}  // namespace

struct WatchCell {
  std::atomic<bool> raised{false};
  std::atomic<bool> closed{false};
  EventCount changes;
};

}  // namespace detail

EventCount::EventCount() : state_(std::make_shared<detail::EventCountState>()) {}

EventCount::~EventCount() {
  detail::EventWaiters orphans;
  {
    std::lock_guard lock(state_->mutex);
    orphans = state_->take_waiters();
  }
  for (auto& waiter : orphans)
    detail::EventCountState::complete(std::move(waiter), asio::error::operation_aborted);
}

std::uint64_t EventCount::epoch() const {
  std::lock_guard lock(state_->mutex);
  return state_->epoch;
}

void EventCount::advance() {
  detail::EventWaiters woken;
  {
    std::lock_guard lock(state_->mutex);
    ++state_->epoch;
    woken = state_->take_waiters();
  }
  state_->changed.notify_all();
  for (auto& waiter : woken) detail::EventCountState::complete(std::move(waiter), {});
}

// Not a coroutine: GCC 12 destroys a lambda temporary twice when it is created inside a
// co_await expression, so the initiation is built here, outside the caller's co_await.
asio::awaitable<void> EventCount::async_wait_past(std::uint64_t seen) const {
  return asio::async_initiate<const asio::use_awaitable_t<>&, void(error_code)>(
      [state = state_, seen](auto handler) { detail::park(state, seen, std::move(handler)); },
      asio::use_awaitable);
}

bool EventCount::wait_past(std::uint64_t seen,
                           std::optional<std::chrono::steady_clock::duration> limit) const {
  std::unique_lock lock(state_->mutex);
  auto moved = [&] { return state_->epoch != seen; };
  if (!limit) {
    state_->changed.wait(lock, moved);
    return true;
  }
  return state_->changed.wait_for(lock, *limit, moved);
}

WatchReceiver::WatchReceiver(std::shared_ptr<detail::WatchCell> cell) : cell_(std::move(cell)) {}

bool WatchReceiver::raised() const { return cell_->raised.load(); }

bool WatchReceiver::closed() const { return cell_->closed.load(); }

asio::awaitable<WatchWake> WatchReceiver::async_wait() const {
  auto cell = cell_;
  for (;;) {
    const std::uint64_t seen = cell->changes.epoch();
    if (cell->raised.load()) co_return WatchWake::raised;
    if (cell->closed.load()) co_return WatchWake::closed;
    co_await cell->changes.async_wait_past(seen);
  }
}

std::optional<WatchWake> WatchReceiver::wait(
    std::optional<std::chrono::steady_clock::duration> limit) const {
  const auto deadline = limit ? std::chrono::steady_clock::now() + *limit
                              : std::chrono::steady_clock::time_point::max();
  for (;;) {
    const std::uint64_t seen = cell_->changes.epoch();
    if (cell_->raised.load()) return WatchWake::raised;
    if (cell_->closed.load()) return WatchWake::closed;
    std::optional<std::chrono::steady_clock::duration> left;
    if (limit) left = std::max(deadline - std::chrono::steady_clock::now(),
                               std::chrono::steady_clock::duration::zero());
    if (!cell_->changes.wait_past(seen, left)) return std::nullopt;
  }
}

WatchSender::WatchSender() : cell_(std::make_shared<detail::WatchCell>()) {}

WatchSender::~WatchSender() { close(); }

void WatchSender::raise() {
  if (!cell_->raised.exchange(true)) cell_->changes.advance();
}

bool WatchSender::raised() const { return cell_->raised.load(); }

void WatchSender::close() {
  if (!cell_->closed.exchange(true)) cell_->changes.advance();
}

WatchReceiver WatchSender::subscribe() const { return WatchReceiver(cell_); }

}  // namespace ovik_kl::engine
