#pragma once
// The push channel's time: the instant now and a wait until a later one. Every timer of
// the channel (the ping period, the liveness deadline, the ping's limit, the waits
// between sessions) goes through it, so a test moves the time by hand.

#include <chrono>
#include <memory>

#include <boost/asio/awaitable.hpp>

namespace zelto::channel {

class ChannelClock {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;

  virtual ~ChannelClock() = default;
  virtual TimePoint now() const = 0;
  /// Completes once `deadline` is reached, on the awaiting task's executor. Supports
  /// per-operation cancellation: a cancelled wait ends with operation_aborted.
  virtual boost::asio::awaitable<void> sleep_until(TimePoint deadline) const = 0;
};

/// The monotonic clock with the runtime's timers.
std::shared_ptr<const ChannelClock> steady_channel_clock();

}  // namespace zelto::channel
