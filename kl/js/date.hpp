#pragma once
// ECMAScript dates: toISOString, Date.parse of the date-time string format, and the
// system clock; the UTC time text of any time; and the local wall clock. Times are
// signed milliseconds since 1970-01-01T00:00:00Z.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace ovik_kl::js {

using EpochMs = std::int64_t;

/// What a caller reports when a time has no ISO text.
inline constexpr std::string_view kInvalidTimeValue = "RangeError: Invalid time value";

/// toISOString: "YYYY-MM-DDTHH:MM:SS.sssZ" (six-digit signed year outside 0..9999),
/// or nothing outside the years -262143 .. 262142.
std::optional<std::string> js_iso_string(EpochMs time);

/// The UTC time text "YYYY-MM-DDTHH:MM:SS.sssZ" of any time: the year's digits padded to
/// at least four, a "-" before a negative year and no sign before any other ("-0001-…",
/// "10000-…"). For the years 0 .. 9999 it is the text of js_iso_string.
std::string utc_time_text(EpochMs time);

/// Date.parse of the ECMAScript date-time string format; nothing for NaN. A date-time
/// without a zone is local time (the earlier instant when it occurs twice, nothing when
/// it is skipped); a date alone is UTC.
std::optional<EpochMs> js_date_parse(std::string_view text);

/// The current time in whole milliseconds (the part below a millisecond dropped).
EpochMs default_engine_clock();

/// The local wall-clock time of an instant, counted like UTC milliseconds: the instant
/// plus the local zone's offset at it. Nothing when the C library cannot place the
/// instant. The zone (TZ, else /etc/localtime) is read again on every call.
std::optional<std::int64_t> local_wall_ms(EpochMs time);

/// The instant at which the local wall clock shows `wall_ms` (counted like UTC
/// milliseconds): the earlier one when the clocks were turned back over it, nothing when
/// they skipped it. The zone is read again on every call.
std::optional<EpochMs> local_wall_to_instant(std::int64_t wall_ms);

// ---- The proleptic Gregorian calendar, with 64-bit years ----------------------------
// The calendar types of <chrono> stop at year 32767, short of the years a time may name.

/// Whether the year has a 29 February.
constexpr bool is_leap(std::int64_t year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

/// The days of the month (1 to 12) in the year.
constexpr unsigned days_in_month(std::int64_t year, unsigned month) {
  constexpr unsigned kDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return month == 2 && is_leap(year) ? 29 : kDays[month - 1];
}

/// The day number (days since 1970-01-01) of a date: month 1 to 12, day from 1. A day past
/// the month's end counts on into the next month. Eras of 400 years and years that start
/// in March keep every step in integers.
constexpr std::int64_t days_from_civil(std::int64_t year, unsigned month, unsigned day) {
  year -= month <= 2 ? 1 : 0;
  const std::int64_t era = (year >= 0 ? year : year - 399) / 400;
  const auto year_of_era = static_cast<unsigned>(year - era * 400);
  const unsigned day_of_year = (153 * (month > 2 ? month - 3 : month + 9) + 2) / 5 + day - 1;
  const unsigned day_of_era = year_of_era * 365 + year_of_era / 4 - year_of_era / 100 + day_of_year;
  return era * 146'097 + static_cast<std::int64_t>(day_of_era) - 719'468;
}

struct CivilDate {
  std::int64_t year;
  unsigned month;  // 1 to 12
  unsigned day;    // from 1
};

/// The date of a day number.
constexpr CivilDate civil_from_days(std::int64_t days) {
  days += 719'468;
  const std::int64_t era = (days >= 0 ? days : days - 146'096) / 146'097;
  const auto day_of_era = static_cast<unsigned>(days - era * 146'097);
  const unsigned year_of_era = (day_of_era - day_of_era / 1460 + day_of_era / 36'524 - day_of_era / 146'096) / 365;
  const unsigned day_of_year = day_of_era - (365 * year_of_era + year_of_era / 4 - year_of_era / 100);
  const unsigned shifted_month = (5 * day_of_year + 2) / 153;
  const unsigned day = day_of_year - (153 * shifted_month + 2) / 5 + 1;
  const unsigned month = shifted_month < 10 ? shifted_month + 3 : shifted_month - 9;
  return {static_cast<std::int64_t>(year_of_era) + era * 400 + (month <= 2 ? 1 : 0), month, day};
}

}  // namespace ovik_kl::js
