#pragma once
// A timer that ticks at a fixed period (an animation frame, a periodic check), keeping
// its ticks on the grid of its start and skipping the ticks a late task missed instead
// of firing them in a burst.

#include <chrono>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>

namespace ovik_kl::engine {

/// One task ticks it (it is not safe to tick from two tasks at once). A tick's wait
/// supports per-operation cancellation, so an aborted task stops inside its wait.
class IntervalTimer {
 public:
  using Clock = std::chrono::steady_clock;

  /// `period` must be positive (a zero or negative period is taken as 1 ms).
  IntervalTimer(const boost::asio::any_io_executor& executor, Clock::duration period);

  /// The first tick completes at once and sets the grid: start + n × period. Each later
  /// tick completes at the next grid point; when the caller comes late, at once for the
  /// point it missed, and the points after it that have also passed are skipped.
  /// Answers the grid point that the tick stands for.
  boost::asio::awaitable<Clock::time_point> tick();

  /// Starts the grid again: the next tick comes one whole period from now.
  void reset();

  Clock::duration period() const { return period_; }

 private:
  boost::asio::steady_timer timer_;
  Clock::duration period_;
  Clock::time_point next_{};
  bool started_ = false;
};

}  // namespace ovik_kl::engine
