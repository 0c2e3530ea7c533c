#include "kl/runtime/async_mutex.hpp"

#include <cstdint>

namespace ovik_kl::engine {

boost::asio::awaitable<AsyncMutex::Guard> AsyncMutex::lock() {
  for (;;) {
    // The epoch is read before the try: a release after a failed try moves it on, so
    // the wait below cannot miss that release.
    const std::uint64_t seen = released_.epoch();
    if (try_acquire()) co_return Guard(*this);
    co_await released_.async_wait_past(seen);
  }
}

std::optional<AsyncMutex::Guard> AsyncMutex::try_lock() {
  if (!try_acquire()) return std::nullopt;
  return Guard(*this);
}

bool AsyncMutex::try_acquire() {
  bool expected = false;
  return held_.compare_exchange_strong(expected, true, std::memory_order_acq_rel, std::memory_order_acquire);
}

void AsyncMutex::release() {
  held_.store(false, std::memory_order_release);
  released_.advance();
}

}  // namespace ovik_kl::engine
