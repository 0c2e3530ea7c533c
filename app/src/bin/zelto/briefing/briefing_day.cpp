/*
 * Checks and writes the briefing's small texts without keeping state between calls. The two
 * instant texts take different routes: the local day comes from `briefing::local_date_of`, which
 * depends on the zone, while the RFC 3339 text is worked out here in UTC by floored division. Both
 * turn away dates outside the same year range before formatting, and both use `calendar_date_text`
 * for the date part. The clock is read only when no text or no usable instant was given.
 */
#include "app/src/bin/zelto/briefing/briefing_day.hpp"

#include <fmt/format.h>

#include <boost/json/array.hpp>
#include <boost/json/string.hpp>
#include <boost/json/value.hpp>

#include "app/src/briefing/briefing_schedule.hpp"
#include "kl/js/compact_json.hpp"
#include "kl/js/date.hpp"

namespace zelto::cli {
namespace {

using ovik_kl::js::CivilDate;

constexpr std::int64_t kRfcMsPerSecond = 1000;
constexpr std::int64_t kRfcSecondsPerDay = 86'400;
constexpr std::int64_t kFirstCalendarYear = -262'144;
constexpr std::int64_t kLastCalendarYear = 262'143;

// C++ division truncates toward zero, so a negative remainder takes one more off: -1 / 1000 is 0
// with remainder -1, which gives -1. This holds for positive divisors, as both callers pass.
constexpr std::int64_t floor_divide_ms(std::int64_t value, std::int64_t divisor) {
  const std::int64_t quotient = value / divisor;
  return (value % divisor < 0) ? quotient - 1 : quotient;
}

bool in_calendar(const CivilDate& date) { return date.year >= kFirstCalendarYear && date.year <= kLastCalendarYear; }

// %Y: four digits for the years 0 to 9999, else the sign and at least four digits.
std::string calendar_year_text(std::int64_t year) {
  if (year >= 0 && year <= 9999) return fmt::format("{:04}", year);
  // The sign is written apart from the number because a zero-padded width counts it: -1 must
  // become "-0001", not "-001".
  return fmt::format("{}{:04}", year < 0 ? '-' : '+', year < 0 ? -year : year);
}

std::string calendar_date_text(const CivilDate& date) {
  return fmt::format("{}-{:02}-{:02}", calendar_year_text(date.year), date.month, date.day);
}

bool all_ascii_digits(std::string_view text, std::size_t count) {
  if (text.size() != count) return false;
  for (const char c : text) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

unsigned digits_value(std::string_view digits) {
  unsigned value = 0;
  for (const char c : digits) value = value * 10 + static_cast<unsigned>(c - '0');
  return value;
}

bool is_real_date(std::string_view text) {
  const std::size_t first = text.find('-');
  if (first == std::string_view::npos) return false;
  const std::size_t second = text.find('-', first + 1);
  // A third dash is refused here, so "2026-02-03-" fails even though its first three parts are
  // good.
  if (second == std::string_view::npos || text.find('-', second + 1) != std::string_view::npos) return false;
  const std::string_view year = text.substr(0, first);
  const std::string_view month = text.substr(first + 1, second - first - 1);
  const std::string_view day = text.substr(second + 1);
  // Must come before `digits_value`, which checks nothing; four digits at most also keep its sum
  // far from overflowing.
  if (!all_ascii_digits(year, 4) || !all_ascii_digits(month, 2) || !all_ascii_digits(day, 2)) return false;
  const unsigned month_number = digits_value(month);
  const unsigned day_number = digits_value(day);
  if (month_number < 1 || month_number > 12 || day_number < 1) return false;
  // The month is known to be 1 to 12 by now, so the lookup gets a real month. For "2025-02-29" it
  // gives 28, and the day is refused.
  return day_number <= ovik_kl::js::days_in_month(digits_value(year), month_number);
}

}  // namespace

std::expected<void, std::string> parse_briefing_date(std::string_view text) {
  if (is_real_date(text)) return {};
  return std::unexpected("--date must be a real YYYY-MM-DD calendar date (for example 2026-09-23), got: " +
                         ovik_kl::js::compact_json_text(boost::json::value(boost::json::string(text))));
}

std::optional<std::string> local_day_text(std::int64_t epoch_ms) {
  const std::optional<CivilDate> date = briefing::local_date_of(epoch_ms);
  if (!date || !in_calendar(*date)) return std::nullopt;
  return calendar_date_text(*date);
}

std::string day_text_or_today(std::optional<std::string_view> text) {
  if (text) return std::string(*text);
  // The clock's local day always exists: this is only the fallback's fallback.
  return local_day_text(ovik_kl::js::default_engine_clock()).value_or("1970-01-01");
}

std::string briefing_day_text(std::int64_t now_ms) {
  if (std::optional<std::string> day = local_day_text(now_ms)) return *day;
  return day_text_or_today(std::nullopt);
}

std::optional<std::string> instant_rfc3339_text(std::optional<std::int64_t> epoch_ms) {
  if (!epoch_ms) return std::nullopt;
  const std::int64_t seconds = floor_divide_ms(*epoch_ms, kRfcMsPerSecond);
  // Adding a second before the outer remainder keeps this in 0 to 999 for instants before 1970.
  // For -1 it is 999, with `seconds` -1, `days` -1 and `second_of_day` 86399, hence 23:59:59.999
  // on 1969-12-31.
  const std::int64_t millis = (*epoch_ms % kRfcMsPerSecond + kRfcMsPerSecond) % kRfcMsPerSecond;
  const std::int64_t days = floor_divide_ms(seconds, kRfcSecondsPerDay);
  const std::int64_t second_of_day = seconds - days * kRfcSecondsPerDay;
  const CivilDate date = ovik_kl::js::civil_from_days(days);
  // The extreme 64-bit instants lie about 292 million years from 1970 and end here without a text.
  if (!in_calendar(date)) return std::nullopt;
  std::string text = fmt::format("{}T{:02}:{:02}:{:02}", calendar_date_text(date), second_of_day / 3600,
                                 second_of_day / 60 % 60, second_of_day % 60);
  if (millis != 0) text += fmt::format(".{:03}", millis);
  text += "+00:00";
  return text;
}

std::string owners_argument(std::span<const std::string> owners) {
  boost::json::array array;
  for (const std::string& owner : owners) array.emplace_back(owner);
  return ovik_kl::js::compact_json_text(array);
}

std::string node_spawn_error(std::string_view system_text) { return fmt::format("node spawn failed: {}", system_text); }

std::string node_wait_error(std::string_view system_text) { return fmt::format("node wait: {}", system_text); }

std::string headless_parse_error(std::string_view reader_text) {
  return fmt::format("headless output parse: {}", reader_text);
}

}  // namespace zelto::cli
