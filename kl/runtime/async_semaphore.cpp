#include "kl/runtime/async_semaphore.hpp"

#include <algorithm>
#include <cstdint>
#include <deque>
#include <mutex>
#include <stdexcept>
#include <string>

#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>

#include "kl/runtime/watch.hpp"

namespace ovik_kl::engine {

namespace asio = boost::asio;

namespace detail {

enum class SemaphoreTicketStatus { waiting, granted, refused };

// One waiter's request. It lives in the waiter's coroutine frame; the queue points at it
// only while it waits, and the waiter takes it out of the queue before the frame ends.
struct SemaphoreTicket {
  std::size_t count = 0;
  SemaphoreTicketStatus status = SemaphoreTicketStatus::waiting;
};

struct SemaphoreState {
  explicit SemaphoreState(std::size_t capacity_in) : capacity(capacity_in), available(capacity_in) {}

  // Hands free permits to the oldest waiters while the oldest one fits; answers whether
  // anybody was handed some, so that the caller wakes the waiters once the lock is gone.
  bool hand_on_locked() {
    bool handed_any = false;
    while (!queue.empty() && queue.front()->count <= available) {
      SemaphoreTicket* oldest = queue.front();
      queue.pop_front();
      available -= oldest->count;
      oldest->status = SemaphoreTicketStatus::granted;
      handed_any = true;
    }
    return handed_any;
  }

  void give_back(std::size_t count) {
    bool handed_any = false;
    {
      std::lock_guard lock(mutex);
      available += count;
      handed_any = hand_on_locked();
    }
    if (handed_any) handed.advance();
  }

  static AsyncSemaphore::Permit permit_of(std::shared_ptr<SemaphoreState> state, std::size_t count) {
    return AsyncSemaphore::Permit(std::move(state), count);
  }

  const std::size_t capacity;
  std::mutex mutex;
  // The fields below are guarded by `mutex`; held + available == capacity at all times,
  // counting a permit handed to a waiter that has not woken yet as held.
  std::size_t available;
  bool closed = false;
  std::deque<SemaphoreTicket*> queue;  // waiting tickets only, oldest first
  // Moves on after every hand-off and after the close: all a parked waiter waits for.
  EventCount handed;
};

}  // namespace detail

namespace {

using detail::SemaphoreState;
using detail::SemaphoreTicketStatus;

void check_semaphore_request(const SemaphoreState& state, std::size_t count) {
  if (count == 0 || count > state.capacity) {
    throw std::invalid_argument("an AsyncSemaphore request must be for 1 to " + std::to_string(state.capacity) +
                                " permits, not " + std::to_string(count));
  }
}

// A waiter's place in line. However the wait ends (a hand-off, the close, a cancellation,
// the frame destroyed while parked) the place leaves the line with the count right: a
// request still waiting leaves the queue, letting in whoever it held back, and permits
// handed to a waiter that will never take them go on to the next one.
class SemaphorePlace {
 public:
  SemaphorePlace(std::shared_ptr<SemaphoreState> state, std::size_t count) : state_(std::move(state)) {
    ticket_.count = count;
    std::lock_guard lock(state_->mutex);
    if (state_->closed) {
      ticket_.status = SemaphoreTicketStatus::refused;
    } else if (state_->queue.empty() && state_->available >= count) {
      state_->available -= count;
      ticket_.status = SemaphoreTicketStatus::granted;
    } else {
      state_->queue.push_back(&ticket_);
    }
  }
  SemaphorePlace(const SemaphorePlace&) = delete;
  SemaphorePlace& operator=(const SemaphorePlace&) = delete;

  ~SemaphorePlace() {
    if (taken_) return;
    bool handed_any = false;
    {
      std::lock_guard lock(state_->mutex);
      if (ticket_.status == SemaphoreTicketStatus::waiting) {
        auto& queue = state_->queue;
        queue.erase(std::find(queue.begin(), queue.end(), &ticket_));
        handed_any = state_->hand_on_locked();
      } else if (ticket_.status == SemaphoreTicketStatus::granted) {
        state_->available += ticket_.count;
        handed_any = state_->hand_on_locked();
      }
    }
    if (handed_any) state_->handed.advance();
  }

  // Where the request stands now. Permits handed over just before a close that came
  // before this waiter woke are given back: a closed semaphore answers every waiter none.
  SemaphoreTicketStatus settle() {
    std::lock_guard lock(state_->mutex);
    if (ticket_.status == SemaphoreTicketStatus::granted && state_->closed) {
      state_->available += ticket_.count;
      ticket_.status = SemaphoreTicketStatus::refused;
    }
    return ticket_.status;
  }

  AsyncSemaphore::Permit take() {
    taken_ = true;
    return SemaphoreState::permit_of(state_, ticket_.count);
  }

 private:
  std::shared_ptr<SemaphoreState> state_;
  detail::SemaphoreTicket ticket_;
  bool taken_ = false;
};

asio::awaitable<std::optional<AsyncSemaphore::Permit>> semaphore_wait_for_permits(
    std::shared_ptr<SemaphoreState> state, std::size_t count) {
  SemaphorePlace place(state, count);
  for (;;) {
    // The epoch is read before the ticket: a hand-off or close after the check moves it
    // on, so the wait below cannot miss it.
    const std::uint64_t seen = state->handed.epoch();
    switch (place.settle()) {
      case SemaphoreTicketStatus::granted:
        co_return place.take();
      case SemaphoreTicketStatus::refused:
        co_return std::nullopt;
      case SemaphoreTicketStatus::waiting:
        break;
    }
    co_await state->handed.async_wait_past(seen);
  }
}

asio::awaitable<AsyncSemaphore::Permit> semaphore_wait_or_throw(std::shared_ptr<SemaphoreState> state,
                                                                std::size_t count) {
  std::optional<AsyncSemaphore::Permit> permit = co_await semaphore_wait_for_permits(std::move(state), count);
  if (!permit) throw boost::system::system_error(asio::error::operation_aborted);
  co_return std::move(*permit);
}

}  // namespace

AsyncSemaphore::AsyncSemaphore(std::size_t capacity) : state_(std::make_shared<SemaphoreState>(capacity)) {}

// Not coroutines: a bad count is refused at the call, and each wait holds the shared
// state itself, so it never reaches into this object.
asio::awaitable<AsyncSemaphore::Permit> AsyncSemaphore::acquire(std::size_t count) const {
  check_semaphore_request(*state_, count);
  return semaphore_wait_or_throw(state_, count);
}

asio::awaitable<std::optional<AsyncSemaphore::Permit>> AsyncSemaphore::acquire_unless_closed(
    std::size_t count) const {
  check_semaphore_request(*state_, count);
  return semaphore_wait_for_permits(state_, count);
}

std::optional<AsyncSemaphore::Permit> AsyncSemaphore::try_acquire(std::size_t count) const {
  check_semaphore_request(*state_, count);
  std::lock_guard lock(state_->mutex);
  if (state_->closed || !state_->queue.empty() || state_->available < count) return std::nullopt;
  state_->available -= count;
  return SemaphoreState::permit_of(state_, count);
}

void AsyncSemaphore::close() {
  {
    std::lock_guard lock(state_->mutex);
    if (state_->closed) return;
    state_->closed = true;
    for (detail::SemaphoreTicket* ticket : state_->queue) ticket->status = SemaphoreTicketStatus::refused;
    state_->queue.clear();
  }
  state_->handed.advance();
}

bool AsyncSemaphore::closed() const {
  std::lock_guard lock(state_->mutex);
  return state_->closed;
}

std::size_t AsyncSemaphore::available() const {
  std::lock_guard lock(state_->mutex);
  return state_->available;
}

std::size_t AsyncSemaphore::capacity() const { return state_->capacity; }

void AsyncSemaphore::Permit::release() {
  if (state_ == nullptr) return;
  const std::shared_ptr<detail::SemaphoreState> state = std::move(state_);
  state->give_back(std::exchange(count_, 0));
}

}  // namespace ovik_kl::engine
