#include "connectors/runner/platform/clock.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

namespace zelto::runner {

namespace {

std::int64_t floor_div(std::int64_t a, std::int64_t b) {
  std::int64_t q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

struct CivilDate {
  std::int64_t year;
  unsigned month;
  unsigned day;
};

// Days since 1970-01-01 to a proleptic Gregorian date, by 400-year eras so that every
// 64-bit day count stays exact.
CivilDate civil_from_days(std::int64_t days) {
  days += 719468;
  const std::int64_t era = floor_div(days, 146097);
  const std::int64_t doe = days - era * 146097;
  const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const std::int64_t mp = (5 * doy + 2) / 153;
  const auto day = static_cast<unsigned>(doy - (153 * mp + 2) / 5 + 1);
  const auto month = static_cast<unsigned>(mp < 10 ? mp + 3 : mp - 9);
  return {yoe + era * 400 + (month <= 2 ? 1 : 0), month, day};
}

}  // namespace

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

std::string iso_time_from_ms(std::int64_t ms) {
  constexpr std::int64_t kDayMs = 86'400'000;
  // Floor division without forming days * kDayMs, which overflows near the int64 limits.
  const std::int64_t remainder = ms % kDayMs;
  const std::int64_t days = ms / kDayMs - (remainder < 0 ? 1 : 0);
  const std::int64_t in_day = remainder < 0 ? remainder + kDayMs : remainder;
  const CivilDate date = civil_from_days(days);
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:03}Z", date.year, date.month, date.day,
                     in_day / 3'600'000, in_day / 60'000 % 60, in_day / 1000 % 60, in_day % 1000);
}

}  // namespace zelto::runner
