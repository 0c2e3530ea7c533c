#include "connectors/runner/platform/clock.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "kl/js/date.hpp"

namespace zelto::runner {

std::int64_t SystemClock::now_ms() const { return system_now_ms(); }

boost::asio::awaitable<void> SystemClock::sleep(std::chrono::milliseconds duration) const {
  return clock_sleep(duration);
}

std::shared_ptr<const Clock> system_clock() {
  static const auto clock = std::make_shared<const SystemClock>();
  return clock;
}

std::int64_t epoch_ms_of(std::chrono::system_clock::time_point now) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count();
  return ms < 0 ? 0 : static_cast<std::int64_t>(ms);
}

std::int64_t system_now_ms() { return epoch_ms_of(std::chrono::system_clock::now()); }

boost::asio::awaitable<void> clock_sleep(std::chrono::milliseconds duration) {
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, duration);
  co_await timer.async_wait(boost::asio::use_awaitable);
}

std::string iso_time_from_ms(std::int64_t ms) { return ovik_kl::js::utc_time_text(ms); }

}  // namespace zelto::runner
