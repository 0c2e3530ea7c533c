#include "kl/runtime/async_rw_lock.hpp"

namespace ovik_kl::engine {

boost::asio::awaitable<AsyncRwLock::ReadGuard> AsyncRwLock::wait_for_read(AsyncSemaphore semaphore) {
  co_return ReadGuard(co_await semaphore.acquire(1));
}

boost::asio::awaitable<AsyncRwLock::WriteGuard> AsyncRwLock::wait_for_write(AsyncSemaphore semaphore) {
  co_return WriteGuard(co_await semaphore.acquire(kWholeLock));
}

boost::asio::awaitable<AsyncRwLock::ReadGuard> AsyncRwLock::lock_shared() { return wait_for_read(semaphore_); }

boost::asio::awaitable<AsyncRwLock::WriteGuard> AsyncRwLock::lock() { return wait_for_write(semaphore_); }

std::optional<AsyncRwLock::ReadGuard> AsyncRwLock::try_lock_shared() {
  std::optional<AsyncSemaphore::Permit> permit = semaphore_.try_acquire(1);
  if (!permit) return std::nullopt;
  return ReadGuard(std::move(*permit));
}

std::optional<AsyncRwLock::WriteGuard> AsyncRwLock::try_lock() {
  std::optional<AsyncSemaphore::Permit> permit = semaphore_.try_acquire(kWholeLock);
  if (!permit) return std::nullopt;
  return WriteGuard(std::move(*permit));
}

}  // namespace ovik_kl::engine
