#include "kl/runtime/notify.hpp"

#include <cstddef>
#include <mutex>

#include <boost/asio/error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/system/system_error.hpp>

#include "kl/runtime/watch.hpp"

namespace ovik_kl::engine {

namespace asio = boost::asio;

namespace detail {

struct NotifyState {
  std::mutex mutex;
  std::size_t waiting = 0;  // waits parked now
  std::size_t handed = 0;   // wakes handed to parked waits and not taken yet; never above waiting
  bool stored = false;
  EventCount changes;

  // Under the lock: takes a wake for a wait that is about to park or is parked.
  bool take_stored() {
    if (!stored) return false;
    stored = false;
    return true;
  }

  // Under the lock: a parked wait leaves without its wake; a wake left with nobody to
  // take it becomes the stored permit.
  void leave() {
    --waiting;
    if (handed > waiting) {
      --handed;
      stored = true;
    }
  }
};

}  // namespace detail

Notify::Notify() : state_(std::make_shared<detail::NotifyState>()) {}

void Notify::notify_one() const {
  {
    std::lock_guard lock(state_->mutex);
    if (state_->waiting > state_->handed) {
      ++state_->handed;
    } else {
      state_->stored = true;
    }
  }
  state_->changes.advance();
}

bool Notify::has_permit() const {
  std::lock_guard lock(state_->mutex);
  return state_->stored;
}

boost::asio::awaitable<void> Notify::wait() const {
  auto state = state_;
  std::uint64_t seen = 0;
  {
    std::lock_guard lock(state->mutex);
    if (state->take_stored()) co_return;
    ++state->waiting;
    seen = state->changes.epoch();
  }
  for (;;) {
    try {
      co_await state->changes.async_wait_past(seen);
    } catch (...) {
      std::lock_guard lock(state->mutex);
      state->leave();
      throw;
    }
    // A cancellation that came with the wake wins: the task will not go on, so the
    // wake stays for the next wait.
    const asio::cancellation_state cancellation = co_await asio::this_coro::cancellation_state;
    std::lock_guard lock(state->mutex);
    if (cancellation.cancelled() != asio::cancellation_type::none) {
      state->leave();
      throw boost::system::system_error(asio::error::operation_aborted);
    }
    if (state->handed > 0) {
      --state->handed;
      --state->waiting;
      co_return;
    }
    seen = state->changes.epoch();
  }
}

bool Notify::wait_blocking(std::optional<std::chrono::steady_clock::duration> limit) const {
  const auto deadline = limit ? std::chrono::steady_clock::now() + *limit : std::chrono::steady_clock::time_point::max();
  std::unique_lock lock(state_->mutex);
  if (state_->take_stored()) return true;
  ++state_->waiting;
  for (;;) {
    const std::uint64_t seen = state_->changes.epoch();
    lock.unlock();
    std::optional<std::chrono::steady_clock::duration> left;
    if (limit) left = deadline - std::chrono::steady_clock::now();
    const bool moved = (!left || *left > std::chrono::steady_clock::duration::zero()) && state_->changes.wait_past(seen, left);
    lock.lock();
    if (state_->handed > 0) {
      --state_->handed;
      --state_->waiting;
      return true;
    }
    if (!moved && limit && std::chrono::steady_clock::now() >= deadline) {
      state_->leave();
      return false;
    }
  }
}

}  // namespace ovik_kl::engine
