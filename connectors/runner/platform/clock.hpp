#pragma once
// The runner's clock: epoch milliseconds now, sleeping on the asynchronous runtime's
// timer, and the UTC text every time field of the runner's records is written in.

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

namespace zelto::runner {

/// The time source of the runner; tests hand in their own.
class Clock {
 public:
  virtual ~Clock() = default;
  /// Milliseconds since the Unix epoch, never negative.
  virtual std::int64_t now_ms() const = 0;
  /// Completes once `duration` has passed on the awaiting task's executor.
  virtual boost::asio::awaitable<void> sleep(std::chrono::milliseconds duration) const = 0;
};

/// The system's wall clock; stateless.
class SystemClock final : public Clock {
 public:
  std::int64_t now_ms() const override;
  boost::asio::awaitable<void> sleep(std::chrono::milliseconds duration) const override;
};

/// The one shared SystemClock.
std::shared_ptr<const Clock> system_clock();

/// Wall-clock milliseconds since the epoch; 0 when the system clock reads earlier.
std::int64_t system_now_ms();
/// The same for a given reading of the system clock.
std::int64_t epoch_ms_of(std::chrono::system_clock::time_point now);

/// A timer wait of `duration` on the awaiting task's executor.
boost::asio::awaitable<void> clock_sleep(std::chrono::milliseconds duration);

/// UTC with milliseconds and a trailing "Z" ("1969-12-31T23:59:59.999Z" for -1); such
/// texts order in time when compared as bytes.
std::string iso_time_from_ms(std::int64_t ms);

}  // namespace zelto::runner
