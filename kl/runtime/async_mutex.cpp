#include "kl/runtime/async_mutex.hpp"

namespace ovik_kl::engine {

boost::asio::awaitable<AsyncMutex::Guard> AsyncMutex::wait_for_hold(AsyncSemaphore semaphore) {
  co_return Guard(co_await semaphore.acquire());
}

boost::asio::awaitable<AsyncMutex::Guard> AsyncMutex::lock() { return wait_for_hold(semaphore_); }

std::optional<AsyncMutex::Guard> AsyncMutex::try_lock() {
  std::optional<AsyncSemaphore::Permit> permit = semaphore_.try_acquire();
  if (!permit) return std::nullopt;
  return Guard(std::move(*permit));
}

}  // namespace ovik_kl::engine
