#include "kl/runtime/permit_gate.hpp"

#include <cstdint>
#include <mutex>
#include <utility>

#include "kl/runtime/watch.hpp"

namespace ovik_kl::engine {

namespace asio = boost::asio;

namespace detail {

struct PermitGateState {
  std::mutex mutex;
  bool held = false;
  bool closed = false;
  // Moves on whenever the permit is released or the gate closes.
  EventCount changes;
};

}  // namespace detail

OnePermitGate::Permit::Permit(std::shared_ptr<detail::PermitGateState> state) : state_(std::move(state)) {}

OnePermitGate::Permit::Permit(Permit&& other) noexcept : state_(std::move(other.state_)) {}

OnePermitGate::Permit& OnePermitGate::Permit::operator=(Permit&& other) noexcept {
  if (this != &other) {
    release();
    state_ = std::move(other.state_);
  }
  return *this;
}

OnePermitGate::Permit::~Permit() { release(); }

void OnePermitGate::Permit::release() {
  if (!state_) return;
  const std::shared_ptr<detail::PermitGateState> state = std::move(state_);
  {
    std::lock_guard lock(state->mutex);
    state->held = false;
  }
  state->changes.advance();
}

OnePermitGate::OnePermitGate() : state_(std::make_shared<detail::PermitGateState>()) {}

OnePermitGate::~OnePermitGate() { close(); }

std::optional<OnePermitGate::Permit> OnePermitGate::take_free_permit(
    const std::shared_ptr<detail::PermitGateState>& state) {
  std::lock_guard lock(state->mutex);
  if (state->closed || state->held) return std::nullopt;
  state->held = true;
  return Permit(state);
}

asio::awaitable<std::optional<OnePermitGate::Permit>> OnePermitGate::wait_for_permit(
    std::shared_ptr<detail::PermitGateState> state) {
  for (;;) {
    const std::uint64_t seen = state->changes.epoch();
    if (auto permit = take_free_permit(state)) co_return std::move(permit);
    {
      std::lock_guard lock(state->mutex);
      if (state->closed) co_return std::nullopt;
    }
    co_await state->changes.async_wait_past(seen);
  }
}

std::optional<OnePermitGate::Permit> OnePermitGate::try_acquire() const { return take_free_permit(state_); }

asio::awaitable<std::optional<OnePermitGate::Permit>> OnePermitGate::acquire() const { return wait_for_permit(state_); }

void OnePermitGate::close() {
  {
    std::lock_guard lock(state_->mutex);
    if (state_->closed) return;
    state_->closed = true;
  }
  state_->changes.advance();
}

bool OnePermitGate::closed() const {
  std::lock_guard lock(state_->mutex);
  return state_->closed;
}

}  // namespace ovik_kl::engine
