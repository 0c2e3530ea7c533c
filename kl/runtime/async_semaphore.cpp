#include "kl/runtime/async_semaphore.hpp"

#include <atomic>
#include <cstdint>

#include "kl/runtime/watch.hpp"

namespace ovik_kl::engine {

namespace detail {

struct SemaphoreState {
  explicit SemaphoreState(std::size_t permits) : available(permits) {}

  bool try_take() {
    std::size_t now = available.load(std::memory_order_acquire);
    while (now > 0) {
      if (available.compare_exchange_weak(now, now - 1, std::memory_order_acq_rel, std::memory_order_acquire)) {
        return true;
      }
    }
    return false;
  }

  void give_back() {
    available.fetch_add(1, std::memory_order_acq_rel);
    returned.advance();
  }

  std::atomic<std::size_t> available;
  EventCount returned;
};

}  // namespace detail

AsyncSemaphore::AsyncSemaphore(std::size_t permits) : state_(std::make_shared<detail::SemaphoreState>(permits)) {}

boost::asio::awaitable<AsyncSemaphore::Permit> AsyncSemaphore::acquire() const {
  auto state = state_;
  for (;;) {
    // The epoch is read before the try: a permit returned after a failed try moves it
    // on, so the wait below cannot miss that return.
    const std::uint64_t seen = state->returned.epoch();
    if (state->try_take()) co_return Permit(std::move(state));
    co_await state->returned.async_wait_past(seen);
  }
}

std::optional<AsyncSemaphore::Permit> AsyncSemaphore::try_acquire() const {
  if (!state_->try_take()) return std::nullopt;
  return Permit(state_);
}

std::size_t AsyncSemaphore::available() const { return state_->available.load(std::memory_order_acquire); }

void AsyncSemaphore::Permit::release() {
  if (state_ != nullptr) std::exchange(state_, nullptr)->give_back();
}

}  // namespace ovik_kl::engine
