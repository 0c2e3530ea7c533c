/*
 * Turns a date-time text with an offset into its UTC minute by parsing it with a forward-only
 * cursor, checking ranges and then doing the shift with calendar types. The parser answers either
 * a complete, checked moment or nothing, and in the second case the input is returned as it came.
 * So the arithmetic never meets an impossible date.
 */
#include "app/src/context/utc_minute_text.hpp"

#include <chrono>
#include <cstdint>
#include <optional>

#include <fmt/format.h>

namespace zelto::context {

namespace {

/// A parsed RFC 3339 date-time, down to the minute, with its offset in minutes east of
/// UTC. Seconds are checked but not kept: the offset is whole minutes, so they never
/// move the UTC minute.
struct MinuteMoment {
  int year = 0;
  unsigned month = 0;
  unsigned day = 0;
  int hour = 0;
  int minute = 0;
  int offset_minutes = 0;
};

// Reads forward only, and `pos_` never passes the end of the text. It holds a view, so the text
// must outlive it.
class Rfc3339Cursor {
 public:
  explicit Rfc3339Cursor(std::string_view text) : text_(text) {}

  bool at_end() const { return pos_ == text_.size(); }

  /// Exactly `count` ASCII digits.
  std::optional<int> digits(std::size_t count) {
    if (text_.size() - pos_ < count) return std::nullopt;
    int value = 0;
    for (std::size_t i = 0; i < count; ++i) {
      const char c = text_[pos_ + i];
      if (c < '0' || c > '9') return std::nullopt;
      value = value * 10 + (c - '0');
    }
    // The position moves only once all the digits are read, so a failed call consumes nothing.
    pos_ += count;
    return value;
  }

  bool take(char wanted) {
    if (pos_ < text_.size() && text_[pos_] == wanted) {
      ++pos_;
      return true;
    }
    return false;
  }

  std::optional<char> next() {
    if (pos_ == text_.size()) return std::nullopt;
    return text_[pos_++];
  }

  /// One or more digits (the fraction of a second).
  bool some_digits() {
    const std::size_t start = pos_;
    while (pos_ < text_.size() && text_[pos_] >= '0' && text_[pos_] <= '9') ++pos_;
    return pos_ > start;
  }

 private:
  std::string_view text_;
  std::size_t pos_ = 0;
};

std::optional<MinuteMoment> parse_rfc3339_minute(std::string_view text) {
  Rfc3339Cursor cursor(text);
  MinuteMoment moment;
  const auto year = cursor.digits(4);
  if (!year || !cursor.take('-')) return std::nullopt;
  const auto month = cursor.digits(2);
  if (!month || !cursor.take('-')) return std::nullopt;
  const auto day = cursor.digits(2);
  if (!day) return std::nullopt;
  const auto separator = cursor.next();
  // An empty optional equals no character, so a text that ends after the day is refused here, as a
  // missing zone is further down.
  if (separator != 'T' && separator != 't' && separator != ' ') return std::nullopt;
  const auto hour = cursor.digits(2);
  if (!hour || !cursor.take(':')) return std::nullopt;
  const auto minute = cursor.digits(2);
  if (!minute || !cursor.take(':')) return std::nullopt;
  const auto second = cursor.digits(2);
  if (!second) return std::nullopt;
  // Without a point the second test is skipped; with one, at least one digit must follow, so
  // "00.Z" fails.
  if (cursor.take('.') && !cursor.some_digits()) return std::nullopt;
  const auto zone = cursor.next();
  if (zone == 'Z' || zone == 'z') {
    moment.offset_minutes = 0;
  } else if (zone == '+' || zone == '-') {
    const auto offset_hour = cursor.digits(2);
    if (!offset_hour || !cursor.take(':')) return std::nullopt;
    const auto offset_minute = cursor.digits(2);
    if (!offset_minute || *offset_hour > 23 || *offset_minute > 59) return std::nullopt;
    // The sign covers hours and minutes together: "-05:30" gives -330.
    moment.offset_minutes = (*offset_hour * 60 + *offset_minute) * (zone == '-' ? -1 : 1);
  } else {
    return std::nullopt;
  }
  if (!cursor.at_end()) return std::nullopt;

  // A leap second (:60) is a valid second that still belongs to its minute.
  if (*hour > 23 || *minute > 59 || *second > 60) return std::nullopt;
  const std::chrono::year_month_day date{std::chrono::year(*year), std::chrono::month(static_cast<unsigned>(*month)),
                                         std::chrono::day(static_cast<unsigned>(*day))};
  // Rejects days the month lacks, such as 30 February or 29 February 2023; the calendar types
  // don't check this on construction.
  if (!date.ok()) return std::nullopt;
  moment.year = *year;
  moment.month = static_cast<unsigned>(*month);
  moment.day = static_cast<unsigned>(*day);
  moment.hour = *hour;
  moment.minute = *minute;
  return moment;
}

}  // namespace

std::string utc_minute_text(std::string_view text) {
  const std::optional<MinuteMoment> moment = parse_rfc3339_minute(text);
  if (!moment) return std::string(text);
  using namespace std::chrono;
  const sys_days local_day{year_month_day{year(moment->year), month(moment->month), day(moment->day)}};
  // Local time is UTC plus the offset, so the offset is taken away: 01:30 at +02:00 becomes 90 -
  // 120 = -30 minutes, which is 23:30 the day before.
  const sys_time<minutes> utc =
      local_day + hours(moment->hour) + minutes(moment->minute) - minutes(moment->offset_minutes);
  // Rounds down rather than towards zero, so moments before 1970 also get their own day and the
  // time left over stays between 00:00 and 23:59.
  const sys_days utc_day = floor<days>(utc);
  const year_month_day date{utc_day};
  const hh_mm_ss<minutes> time{utc - utc_day};

  // The year keeps four digits; one pushed out of 0000..9999 by its offset carries a sign.
  const int utc_year = static_cast<int>(date.year());
  const bool plain_year = utc_year >= 0 && utc_year <= 9999;
  const auto utc_month = static_cast<unsigned>(date.month());
  const auto utc_date = static_cast<unsigned>(date.day());
  const auto utc_hour = time.hours().count();
  const auto utc_minute = time.minutes().count();
  if (plain_year) {
    return fmt::format("{:04d}-{:02d}-{:02d} {:02d}:{:02d} UTC", utc_year, utc_month, utc_date, utc_hour, utc_minute);
  }
  // The width of five includes the sign, so -1 becomes "-0001" and 10000 becomes "+10000".
  return fmt::format("{:+05d}-{:02d}-{:02d} {:02d}:{:02d} UTC", utc_year, utc_month, utc_date, utc_hour, utc_minute);
}

}  // namespace zelto::context
