/*
 * Keeps the next due point in next_, which tick() moves by whole periods only, so a late caller
 * never shifts the grid.
 */
#include "kl/runtime/interval_timer.hpp"

#include <boost/asio/use_awaitable.hpp>

namespace ovik_kl::engine {

IntervalTimer::IntervalTimer(const boost::asio::any_io_executor& executor, Clock::duration period)
    : timer_(executor), period_(period > Clock::duration::zero() ? period : std::chrono::milliseconds(1)) {}

boost::asio::awaitable<IntervalTimer::Clock::time_point> IntervalTimer::tick() {
  if (!started_) {
    started_ = true;
    const Clock::time_point now = Clock::now();
    next_ = now + period_;
    co_return now;
  }
  if (next_ > Clock::now()) {
    timer_.expires_at(next_);
    co_await timer_.async_wait(boost::asio::use_awaitable);
  }
  const Clock::time_point point = next_;
  next_ += period_;
  const Clock::time_point now = Clock::now();
  // Lands strictly after now: with period 10, next_ 20 and now 40, (20 / 10 + 1) * 10 adds 30 and
  // gives 50.
  if (next_ <= now) next_ += ((now - next_) / period_ + 1) * period_;
  co_return point;
}

void IntervalTimer::reset() {
  started_ = true;
  next_ = Clock::now() + period_;
}

}  // namespace ovik_kl::engine
