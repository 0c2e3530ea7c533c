#include "kl/d2/commitments/due_dates.hpp"

#include <algorithm>
#include <charconv>
#include <cstdint>

#include "kl/d2/rows/row_builders.hpp"
#include "kl/d2/text/slugs.hpp"
#include "kl/js/text.hpp"
#include "kl/patterns/patterns.hpp"

namespace ovik_kl::d2 {
namespace {

constexpr js::EpochMs kDayMs = 86'400'000;

struct CivilDate {
  long long year;
  int month;  // zero-based
  int day;
};

bool is_leap(long long year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

int days_in_month(long long year, int month) {
  static constexpr int kDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return month == 1 && is_leap(year) ? 29 : kDays[month];
}

// Proleptic Gregorian day numbers counted from 1970-01-01, by the era arithmetic that
// keeps every step in integers (eras of 400 years, years starting in March).
long long days_from_civil(long long year, int month, int day) {
  long long y = year - (month < 2 ? 1 : 0);
  long long era = (y >= 0 ? y : y - 399) / 400;
  long long year_of_era = y - era * 400;
  long long m = month + 1;
  long long day_of_year = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + day - 1;
  long long day_of_era = year_of_era * 365 + year_of_era / 4 - year_of_era / 100 + day_of_year;
  return era * 146097 + day_of_era - 719468;
}

CivilDate civil_from_days(long long days) {
  days += 719468;
  long long era = (days >= 0 ? days : days - 146096) / 146097;
  long long day_of_era = days - era * 146097;
  long long year_of_era = (day_of_era - day_of_era / 1460 + day_of_era / 36524 - day_of_era / 146096) / 365;
  long long day_of_year = day_of_era - (365 * year_of_era + year_of_era / 4 - year_of_era / 100);
  long long mp = (5 * day_of_year + 2) / 153;
  int day = static_cast<int>(day_of_year - (153 * mp + 2) / 5 + 1);
  int month = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  long long year = year_of_era + era * 400 + (month <= 2 ? 1 : 0);
  return CivilDate{year, month - 1, day};
}

long long floor_div(long long a, long long b) { return a / b - ((a % b != 0 && (a < 0) != (b < 0)) ? 1 : 0); }

bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }
bool is_ascii_lower(char c) { return c >= 'a' && c <= 'z'; }

// Each pattern below is tried only when the text has what the pattern itself demands at
// its anchors, so a phrase pays for the one or two patterns that can apply to it; the
// answers are those of trying every pattern in turn.
bool may_lead_with_by(std::string_view text) {
  for (std::string_view word : {"by", "on", "before", "until", "due"}) {
    if (text.starts_with(word)) return true;
  }
  return false;
}

int parse_int(std::string_view digits) {
  int value = 0;
  std::from_chars(digits.data(), digits.data() + digits.size(), value);
  return value;
}

/// The month-and-day rules: a stated year decides; otherwise this year's date when it
/// lies on the asked side of today (today counts on both sides), else the next (or
/// previous) year's.
std::optional<js::EpochMs> month_day_answer(int month, int day, const std::optional<std::string>& year_text,
                                            const CivilDate& today_date, js::EpochMs today, bool toward_past) {
  if (day == 0) return std::nullopt;
  if (year_text) {
    long long year = parse_int(*year_text);
    if (day > days_in_month(year, month)) return std::nullopt;
    return utc_day_ms(year, month, day);
  }
  if (day <= days_in_month(today_date.year, month)) {
    std::optional<js::EpochMs> candidate = utc_day_ms(today_date.year, month, day);
    if (candidate && (toward_past ? *candidate <= today : *candidate >= today)) return candidate;
  }
  long long other_year = today_date.year + (toward_past ? -1 : 1);
  if (day > days_in_month(other_year, month)) return std::nullopt;
  return utc_day_ms(other_year, month, day);
}

std::optional<js::EpochMs> read_phrase(const std::string& text, js::EpochMs today, const CivilDate& today_date,
                                       bool toward_past) {
  int weekday = static_cast<int>(((floor_div(today, kDayMs) + 4) % 7 + 7) % 7);
  js::EpochMs week_start = today + (weekday == 0 ? -6 : 1 - weekday) * kDayMs;

  const char first = text.front();
  if (text.size() == 10 && is_ascii_digit(first)) {
    if (auto iso = DUE_ISO_DATE_RE->first_match(text)) {
      long long year = parse_int(iso->group(1));
      int month = parse_int(iso->group(2));
      int day = parse_int(iso->group(3));
      if (month < 1 || month > 12 || day < 1 || day > days_in_month(year, month - 1)) return std::nullopt;
      return utc_day_ms(year, month - 1, day);
    }
  }

  std::optional<js::RegexMatch> dated;
  bool month_first = false;
  if (is_ascii_lower(first) && std::any_of(text.begin(), text.end(), is_ascii_digit)) {
    dated = DUE_MONTH_DAY_RE->first_match(text);
    month_first = dated.has_value();
  } else if (is_ascii_digit(first)) {
    dated = DUE_DAY_MONTH_RE->first_match(text);
  }
  if (dated) {
    DueDateParts parts = due_date_parts(*dated);
    const std::string& month_word = month_first ? parts.first : parts.second;
    const std::string& day_digits = month_first ? parts.second : parts.first;
    if (std::optional<int> month = month_index(month_word)) {
      return month_day_answer(*month, parse_int(day_digits), parts.third, today_date, today, toward_past);
    }
  }

  // "today" is no weekday name, so it can be answered before the weekday step. Every
  // weekday name ends in "day", and the name ends the phrase.
  if (text == "today") return today;
  std::optional<js::RegexMatch> named;
  if (text.ends_with("day")) named = DUE_WEEKDAY_RE->first_match(text);
  if (named) {
    if (std::optional<int> wanted = weekday_index(named->group(2))) {
      int w = *wanted;
      if (named->has_group(1) && named->group(1) == "next") {
        return week_start + (w == 0 ? 13 : w + 6) * kDayMs;
      }
      if (!toward_past) {
        int ahead = (w - weekday + 7) % 7;
        return today + (ahead == 0 ? 7 : ahead) * kDayMs;
      }
      int behind = (weekday - w + 7) % 7;
      return today - (behind == 0 ? 7 : behind) * kDayMs;
    }
  }

  if (text == "tomorrow") return today + kDayMs;
  if (!text.starts_with("end of ")) return std::nullopt;
  if (END_OF_WEEK_RE->is_match(text)) return week_start + 4 * kDayMs;
  if (END_OF_MONTH_RE->is_match(text)) {
    return utc_day_ms(today_date.year, today_date.month, days_in_month(today_date.year, today_date.month));
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string> due_date_text(js::EpochMs time) {
  // The years 0 to 9999 are written as ISO text writes them, four digits; any other
  // year takes the ISO text's own form.
  const CivilDate date = civil_from_days(floor_div(time, kDayMs));
  if (date.year >= 0 && date.year <= 9999) {
    std::string text = "0000-00-00";
    const auto put = [&text](std::size_t end, long long value) {
      for (std::size_t at = end; value != 0; value /= 10) text[--at] = static_cast<char>('0' + value % 10);
    };
    put(4, date.year);
    put(7, date.month + 1);
    put(10, date.day);
    return text;
  }
  std::optional<std::string> iso = js::js_iso_string(time);
  if (!iso) return std::nullopt;
  return iso->substr(0, 10);
}

std::optional<js::EpochMs> utc_day_ms(long long year, int month, int day) {
  if (year >= 0 && year <= 99) year += 1900;
  if (month < 0 || month > 11 || day < 1 || day > days_in_month(year, month)) return std::nullopt;
  return days_from_civil(year, month, day) * kDayMs;
}

bool is_real_due_date(std::string_view text) {
  if (text.size() != 10) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    bool dash_slot = i == 4 || i == 7;
    char c = text[i];
    if (dash_slot ? c != '-' : (c < '0' || c > '9')) return false;
  }
  if (text.starts_with("0000")) return false;
  std::string midnight(text);
  midnight += "T00:00:00.000Z";
  std::optional<js::EpochMs> time = js::js_date_parse(midnight);
  if (!time) return false;
  std::optional<std::string> iso = js::js_iso_string(*time);
  return iso && iso->starts_with(text);
}

std::optional<int> month_index(std::string_view text) {
  static constexpr std::pair<std::string_view, int> kMonths[] = {
      {"jan", 0},      {"feb", 1},      {"mar", 2},       {"apr", 3},      {"may", 4},       {"jun", 5},
      {"jul", 6},      {"aug", 7},      {"sep", 8},       {"oct", 9},      {"nov", 10},      {"dec", 11},
      {"june", 5},     {"july", 6},     {"sept", 8},      {"march", 2},    {"april", 3},     {"august", 7},
      {"january", 0},  {"october", 9},  {"february", 1},  {"november", 10}, {"december", 11}, {"september", 8}};
  for (const auto& [name, index] : kMonths) {
    if (name == text) return index;
  }
  return std::nullopt;
}

std::optional<std::string> parse_due_date(std::string_view phrase, std::string_view reference, bool toward_past) {
  std::optional<js::EpochMs> reference_ms = js::js_date_parse(reference);
  if (!reference_ms) return std::nullopt;
  CivilDate today_date = civil_from_days(floor_div(*reference_ms, kDayMs));
  // The calendar range that has ISO text (`js_iso_string`): the years -262143 to 262142.
  if (today_date.year < -262'143 || today_date.year > 262'142) return std::nullopt;
  std::optional<js::EpochMs> today = utc_day_ms(today_date.year, today_date.month, today_date.day);
  // A reference in the years 0-99 is read as its 1900s day (the Date.UTC reading).
  if (!today) return std::nullopt;

  std::string text = js::js_to_lower_case(js::js_trim(phrase));
  for (;;) {
    std::string stripped;
    std::string_view next = text;
    if (may_lead_with_by(next)) next = stripped = DUE_LEADING_BY_RE->replace_first(next, "");
    if (next.starts_with("the")) next = stripped = DUE_LEADING_THE_RE->replace_first(next, "");
    next = js::js_trim(next);
    if (next == text) break;
    text = std::string(next);
  }
  if (text.empty()) return std::nullopt;

  std::optional<js::EpochMs> day = read_phrase(text, *today, today_date, toward_past);
  if (!day) return std::nullopt;
  return due_date_text(*day);
}

}  // namespace ovik_kl::d2
