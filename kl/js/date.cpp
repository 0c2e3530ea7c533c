#include "kl/js/date.hpp"

#include <chrono>
#include <ctime>
#include <optional>
#include <string_view>

#include "kl/js/regex.hpp"

namespace ovik_kl::js {
namespace {

constexpr std::int64_t kMsPerSecond = 1000;
constexpr std::int64_t kMsPerDay = 86'400'000;

constexpr std::int64_t kFirstDay = days_from_civil(-262'143, 1, 1);
constexpr std::int64_t kLastDay = days_from_civil(262'142, 12, 31);

static_assert(days_from_civil(1970, 1, 1) == 0);
static_assert(days_from_civil(2000, 3, 1) == 11'017);
static_assert(civil_from_days(-1).year == 1969 && civil_from_days(-1).day == 31);
static_assert(civil_from_days(kLastDay).year == 262'142 && civil_from_days(kLastDay).month == 12);
static_assert(civil_from_days(kFirstDay).year == -262'143 && civil_from_days(kFirstDay).day == 1);

constexpr bool representable(std::int64_t day) { return day >= kFirstDay && day <= kLastDay; }

constexpr std::int64_t floor_div(std::int64_t value, std::int64_t divisor) {
  const std::int64_t quotient = value / divisor;
  return (value % divisor < 0) ? quotient - 1 : quotient;
}

char* put_digits(char* out, std::uint64_t value, int width) {
  for (int i = width - 1; i >= 0; --i) {
    out[i] = static_cast<char>('0' + value % 10);
    value /= 10;
  }
  return out + width;
}

constexpr std::uint64_t magnitude(std::int64_t value) {
  return value < 0 ? 0 - static_cast<std::uint64_t>(value) : static_cast<std::uint64_t>(value);
}

// A day number and the time of day, never negative, of any 64-bit time: the division
// floors without forming day * kMsPerDay, which overflows near the limits.
struct DayAndTime {
  std::int64_t day;
  std::int64_t ms_of_day;
};

constexpr DayAndTime split_time(EpochMs time) {
  const std::int64_t ms_of_day = time % kMsPerDay;
  if (ms_of_day < 0) return {time / kMsPerDay - 1, ms_of_day + kMsPerDay};
  return {time / kMsPerDay, ms_of_day};
}

// The years of 64-bit times have at most nine digits: sign, year, "-MM-DDTHH:MM:SS.sssZ".
constexpr std::size_t kLongestTimeText = 1 + 9 + 20;

// "-MM-DDTHH:MM:SS.sssZ", what follows the year in every time text.
char* put_date_after_year(char* out, const CivilDate& date, std::int64_t ms_of_day) {
  const auto ms = static_cast<std::uint64_t>(ms_of_day);
  *out++ = '-';
  out = put_digits(out, date.month, 2);
  *out++ = '-';
  out = put_digits(out, date.day, 2);
  *out++ = 'T';
  out = put_digits(out, ms / 3'600'000, 2);
  *out++ = ':';
  out = put_digits(out, ms / 60'000 % 60, 2);
  *out++ = ':';
  out = put_digits(out, ms / 1000 % 60, 2);
  *out++ = '.';
  out = put_digits(out, ms % 1000, 3);
  *out++ = 'Z';
  return out;
}

// ---- The date pattern -------------------------------------------------------------

// The ECMAScript date-time string format. The compiled pattern is shared; `$` only
// matches at the very end, as in ECMAScript.
constinit const js::LazyRegex kDatePattern{
    "^([+-][0-9]{6}|[0-9]{4})(?:-([0-9]{2})(?:-([0-9]{2}))?)?"
    "(?:[Tt]([0-9]{2}):([0-9]{2})(?::([0-9]{2})(?:\\.([0-9]+))?)?([Zz]|[+-][0-9]{2}:[0-9]{2})?)?$"};

enum Group : int { kYear = 1, kMonth, kDay, kHour, kMinute, kSecond, kFraction, kZone };

struct Groups {
  const js::RegexMatch& match;

  bool has(int group) const { return match.has_group(static_cast<std::size_t>(group)); }
  std::string_view get(int group) const { return match.group(static_cast<std::size_t>(group)); }
  // The pattern admits only ASCII digits in these groups, a few of them.
  std::int64_t number(int group, std::int64_t absent) const {
    if (!has(group)) return absent;
    std::int64_t value = 0;
    for (char c : get(group)) value = value * 10 + (c - '0');
    return value;
  }
};

// The numbers of a date-time text; a part the text leaves out has its default.
struct DateTimeFields {
  std::int64_t year = 0;
  std::int64_t month = 1;
  std::int64_t day = 1;
  std::int64_t hour = 0;
  std::int64_t minute = 0;
  std::int64_t second = 0;
  std::int64_t millis = 0;
  bool has_time = false;
  /// "Z", "z", or a sign with "hh:mm"; none without a zone.
  std::optional<std::string_view> zone;
};

DateTimeFields fields_of_match(const js::RegexMatch& match) {
  const Groups groups{match};
  DateTimeFields fields;
  const std::string_view year_text = groups.get(kYear);
  const bool negative = year_text.front() == '-';
  const bool signed_year = negative || year_text.front() == '+';
  for (char c : year_text.substr(signed_year ? 1 : 0)) fields.year = fields.year * 10 + (c - '0');
  if (negative) fields.year = -fields.year;
  fields.month = groups.number(kMonth, 1);
  fields.day = groups.number(kDay, 1);
  fields.hour = groups.number(kHour, 0);
  fields.minute = groups.number(kMinute, 0);
  fields.second = groups.number(kSecond, 0);
  if (groups.has(kFraction)) {
    const std::string_view fraction = groups.get(kFraction);
    for (std::size_t i = 0; i < 3; ++i) {
      fields.millis = fields.millis * 10 + (i < fraction.size() ? fraction[i] - '0' : 0);
    }
  }
  fields.has_time = groups.has(kHour);
  if (groups.has(kZone)) fields.zone = groups.get(kZone);
  return fields;
}

// "YYYY-MM-DDTHH:MM:SS.sssZ", the form `js_iso_string` writes and every stored time has,
// read by hand into the numbers the pattern would give; none for any other text.
std::optional<DateTimeFields> canonical_fields(std::string_view text) {
  static constexpr std::string_view kShape = "dddd-dd-ddTdd:dd:dd.dddZ";
  if (text.size() != kShape.size()) return std::nullopt;
  for (std::size_t i = 0; i < kShape.size(); ++i) {
    const bool fits = kShape[i] == 'd' ? text[i] >= '0' && text[i] <= '9' : text[i] == kShape[i];
    if (!fits) return std::nullopt;
  }
  const auto number = [text](std::size_t at, std::size_t digits) {
    std::int64_t value = 0;
    for (std::size_t i = at; i < at + digits; ++i) value = value * 10 + (text[i] - '0');
    return value;
  };
  DateTimeFields fields;
  fields.year = number(0, 4);
  fields.month = number(5, 2);
  fields.day = number(8, 2);
  fields.hour = number(11, 2);
  fields.minute = number(14, 2);
  fields.second = number(17, 2);
  fields.millis = number(20, 3);
  fields.has_time = true;
  fields.zone = text.substr(23, 1);
  return fields;
}

// ---- Local time -------------------------------------------------------------------

// The local zone is the C library's: TZ as the library reads it (a zone name, a POSIX
// rule, an unknown name as UTC), /etc/localtime when TZ is unset. The library, unlike
// the zone database readers that stop at the last listed transition, carries on with
// the zone file's closing rule, so summer time goes on in every later year as it does
// in ECMAScript engines.
std::optional<std::int64_t> utc_offset_seconds(std::int64_t instant_seconds) {
  const auto time = static_cast<std::time_t>(instant_seconds);
  std::tm fields{};
  if (localtime_r(&time, &fields) == nullptr) return std::nullopt;
  return fields.tm_gmtoff;
}

}  // namespace

// Zone offsets change at most once within a day around any wall time: the candidates
// are the offsets one day before and one day after, and a candidate holds when the
// instant it gives has that offset. Two that hold mean the wall time occurs twice;
// none means it was skipped.
std::optional<EpochMs> local_wall_to_instant(std::int64_t wall_ms) {
  tzset();  // localtime_r need not notice a change of TZ on its own
  const std::int64_t wall_seconds = floor_div(wall_ms, kMsPerSecond);
  const std::optional<std::int64_t> offset_before = utc_offset_seconds(wall_seconds - 86'400);
  const std::optional<std::int64_t> offset_after = utc_offset_seconds(wall_seconds + 86'400);
  std::optional<EpochMs> earliest;
  for (const std::optional<std::int64_t>& offset : {offset_before, offset_after}) {
    if (!offset) continue;
    const EpochMs instant = wall_ms - *offset * kMsPerSecond;
    if (utc_offset_seconds(floor_div(instant, kMsPerSecond)) != offset) continue;
    if (!earliest || instant < *earliest) earliest = instant;
  }
  return earliest;
}

std::optional<std::int64_t> local_wall_ms(EpochMs time) {
  tzset();
  const std::optional<std::int64_t> offset = utc_offset_seconds(floor_div(time, kMsPerSecond));
  std::int64_t wall = 0;
  if (!offset || __builtin_add_overflow(time, *offset * kMsPerSecond, &wall)) return std::nullopt;
  return wall;
}

std::optional<std::string> js_iso_string(EpochMs time) {
  const DayAndTime when = split_time(time);
  if (!representable(when.day)) return std::nullopt;
  const CivilDate date = civil_from_days(when.day);
  char buffer[kLongestTimeText];
  char* out = buffer;
  if (date.year >= 0 && date.year <= 9999) {
    out = put_digits(out, static_cast<std::uint64_t>(date.year), 4);
  } else {
    *out++ = date.year < 0 ? '-' : '+';
    out = put_digits(out, magnitude(date.year), 6);
  }
  out = put_date_after_year(out, date, when.ms_of_day);
  return std::string(buffer, out);
}

std::string utc_time_text(EpochMs time) {
  const DayAndTime when = split_time(time);
  const CivilDate date = civil_from_days(when.day);
  char buffer[kLongestTimeText];
  char* out = buffer;
  if (date.year < 0) *out++ = '-';
  const std::uint64_t year = magnitude(date.year);
  int width = 4;
  for (std::uint64_t rest = year / 10'000; rest > 0; rest /= 10) ++width;
  out = put_digits(out, year, width);
  out = put_date_after_year(out, date, when.ms_of_day);
  return std::string(buffer, out);
}

std::optional<EpochMs> js_date_parse(std::string_view text) {
  // Text that is not UTF-8 is no instance of the format either: an invalid byte
  // matches nothing.
  std::optional<DateTimeFields> read = canonical_fields(text);
  if (!read) {
    const std::optional<js::RegexMatch> match = kDatePattern->first_match(text);
    if (!match) return std::nullopt;
    read = fields_of_match(*match);
  }
  const auto& [year, month, day, hour, minute, second, millis, has_time, time_zone] = *read;

  if (month < 1 || month > 12 || day < 1 || day > 31) return std::nullopt;
  const std::int64_t day_number = days_from_civil(year, static_cast<unsigned>(month), 1) + (day - 1);
  if (!representable(day_number)) return std::nullopt;
  if (second > 59 || minute > 59 || hour > 24) return std::nullopt;
  if (hour == 24 && (minute != 0 || second != 0 || millis != 0)) return std::nullopt;

  const std::int64_t wall_ms =
      day_number * kMsPerDay + ((hour * 60 + minute) * 60 + second) * kMsPerSecond + millis;

  if (time_zone) {
    const std::string_view zone = *time_zone;
    if (zone == "Z" || zone == "z") return wall_ms;
    const std::int64_t zone_hours = (zone[1] - '0') * 10 + (zone[2] - '0');
    const std::int64_t zone_minutes = (zone[4] - '0') * 10 + (zone[5] - '0');
    if (zone_hours > 23 || zone_minutes > 59) return std::nullopt;
    const std::int64_t offset_ms = (zone_hours * 60 + zone_minutes) * 60 * kMsPerSecond;
    return zone[0] == '+' ? wall_ms - offset_ms : wall_ms + offset_ms;
  }
  if (!has_time) return wall_ms;
  return local_wall_to_instant(wall_ms);
}

EpochMs default_engine_clock() {
  const auto now = std::chrono::floor<std::chrono::milliseconds>(std::chrono::system_clock::now());
  return now.time_since_epoch().count();
}

}  // namespace ovik_kl::js
