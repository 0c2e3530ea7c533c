/*
 * Implements the channel's clock with the steady clock and Asio timers, so a change of the wall
 * clock moves no deadline.
 */
#include "app/src/channel/channel_clock.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace zelto::channel {

namespace {

class SteadyChannelClock final : public ChannelClock {
 public:
  TimePoint now() const override { return std::chrono::steady_clock::now(); }
  boost::asio::awaitable<void> sleep_until(TimePoint deadline) const override {
    // Each wait has its own timer in the coroutine's frame, so waits running side by side cannot
    // cancel or move each other.
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, deadline);
    auto wait = timer.async_wait(boost::asio::use_awaitable);
    co_await std::move(wait);
  }
};

}  // namespace

std::shared_ptr<const ChannelClock> steady_channel_clock() {
  static const auto clock = std::make_shared<const SteadyChannelClock>();
  return clock;
}

}  // namespace zelto::channel
