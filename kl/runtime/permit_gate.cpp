/*
 * Wraps permits of the shared semaphore in the gate's own type, on a waiting and a non-waiting
 * path.
 */
#include "kl/runtime/permit_gate.hpp"

namespace ovik_kl::engine {

boost::asio::awaitable<std::optional<OnePermitGate::Permit>> OnePermitGate::wait_for_permit(AsyncSemaphore semaphore) {
  std::optional<AsyncSemaphore::Permit> taken = co_await semaphore.acquire_unless_closed();
  if (!taken) co_return std::nullopt;
  co_return Permit(std::move(*taken));
}

boost::asio::awaitable<std::optional<OnePermitGate::Permit>> OnePermitGate::acquire() const {
  // The semaphore is copied at this call, not when the awaitable first runs, so the gate may go in
  // between.
  return wait_for_permit(semaphore_);
}

std::optional<OnePermitGate::Permit> OnePermitGate::try_acquire() const {
  std::optional<AsyncSemaphore::Permit> taken = semaphore_.try_acquire();
  if (!taken) return std::nullopt;
  return Permit(std::move(*taken));
}

}  // namespace ovik_kl::engine
