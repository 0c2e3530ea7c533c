#include "kl/d2/commitments/due_dates.hpp"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <initializer_list>
#include <utility>

#include "kl/d2/text/slugs.hpp"
#include "kl/js/date.hpp"
#include "kl/js/text.hpp"
#include "kl/js/utf16.hpp"

namespace ovik_kl::d2 {
namespace {

constexpr js::EpochMs kDayMs = 86'400'000;

// A date as the due-date rules count it: months from 0, as Date.UTC does. The calendar
// itself is the one of kl/js.
struct DueDay {
  long long year;
  int month;  // zero-based
  int day;
};

int due_month_days(long long year, int month) {
  return static_cast<int>(js::days_in_month(year, static_cast<unsigned>(month) + 1));
}

DueDay due_day_of(long long day_number) {
  const js::CivilDate date = js::civil_from_days(day_number);
  return DueDay{date.year, static_cast<int>(date.month) - 1, static_cast<int>(date.day)};
}

long long floor_div(long long a, long long b) { return a / b - ((a % b != 0 && (a < 0) != (b < 0)) ? 1 : 0); }

bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }
bool is_ascii_lower(char c) { return c >= 'a' && c <= 'z'; }

// The phrase forms are the due-date patterns of the pattern table (lead words, ISO date,
// day-month, month-day, weekday, end of week or month), read here by hand scans that
// accept exactly what each pattern accepts: these steps run on every phrase, and a
// pattern match would cost more than the rest of the reading. Each form is tried only
// when the text has what the form demands at its start, and the answers are those of
// trying every form in turn.

/// The end of the run of ECMAScript white space that starts at `at`.
std::size_t due_space_end(std::string_view text, std::size_t at) {
  while (at < text.size()) {
    // ASCII white space is tab to carriage return and the space; other ASCII is none.
    if (const auto byte = static_cast<unsigned char>(text[at]); byte < 0x80) {
      if (byte != ' ' && (byte < '\t' || byte > '\r')) break;
      ++at;
      continue;
    }
    std::size_t next = at;
    if (!js::is_js_whitespace(js::decode_utf8(text, next))) break;
    at = next;
  }
  return at;
}

/// The text after one of `words` and the ECMAScript white space that must follow it
/// (at least one character, all of it taken); the text itself when it does not start so.
/// No word of a list is a prefix of another, so at most one can lead.
std::string_view after_due_lead_word(std::string_view text, std::initializer_list<std::string_view> words) {
  for (std::string_view word : words) {
    if (text.empty() || text.front() != word.front() || !text.starts_with(word)) continue;
    const std::size_t end = due_space_end(text, word.size());
    return end > word.size() ? text.substr(end) : text;
  }
  return text;
}

bool all_ascii_lower(std::string_view text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), is_ascii_lower);
}

/// A weekday phrase: an optional "this" or "next" with the white space after it, then a
/// word of ASCII lower-case letters that ends the text.
struct DueWeekdayWords {
  std::string_view lead;  // "this", "next" or ""
  std::string_view name;
};

std::optional<DueWeekdayWords> due_weekday_words(std::string_view text) {
  if (all_ascii_lower(text)) return DueWeekdayWords{{}, text};
  for (std::string_view lead : {std::string_view("this"), std::string_view("next")}) {
    std::string_view rest = after_due_lead_word(text, {lead});
    if (rest.size() != text.size() && all_ascii_lower(rest)) return DueWeekdayWords{lead, rest};
  }
  return std::nullopt;
}

int parse_int(std::string_view digits) {
  int value = 0;
  std::from_chars(digits.data(), digits.data() + digits.size(), value);
  return value;
}

/// "YYYY-MM-DD" or with "/" in either slot, each ASCII digit in its place.
bool is_due_iso_date(std::string_view text) {
  if (text.size() != 10) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const bool slot = i == 4 || i == 7;
    if (slot ? text[i] != '-' && text[i] != '/' : !is_ascii_digit(text[i])) return false;
  }
  return true;
}

/// The day, month word and optional year of a dated phrase, as views into it.
struct DueDateWords {
  std::string_view day;
  std::string_view month;
  std::optional<std::string_view> year;
};

template <class Accept>
std::size_t due_run_end(std::string_view text, std::size_t at, Accept accept) {
  while (at < text.size() && accept(text[at])) ++at;
  return at;
}

/// The day digits at `at` (one or two, no more) and an ordinal suffix after them:
/// the end of the digits and the end past the suffix (the same when there is none).
std::optional<std::pair<std::size_t, std::size_t>> due_day_at(std::string_view text, std::size_t at) {
  const std::size_t digits = due_run_end(text, at, is_ascii_digit);
  if (digits == at || digits - at > 2) return std::nullopt;
  std::string_view suffix = text.substr(digits, 2);
  bool ordinal = suffix == "st" || suffix == "nd" || suffix == "rd" || suffix == "th";
  return std::pair{digits, ordinal ? digits + 2 : digits};
}

/// What may end a dated phrase from `at`: nothing, or an optional comma, white space
/// and a four-digit year that ends the text. False when neither fits.
bool due_year_tail(std::string_view text, std::size_t at, std::optional<std::string_view>& year) {
  year.reset();
  if (at == text.size()) return true;
  std::size_t pos = text[at] == ',' ? at + 1 : at;
  const std::size_t spaced = due_space_end(text, pos);
  if (spaced == pos || text.size() - spaced != 4) return false;
  if (due_run_end(text, spaced, is_ascii_digit) != text.size()) return false;
  year = text.substr(spaced);
  return true;
}

/// "5 march", "12th march, 2026": the day, optional ordinal suffix, white space, the
/// month word, then the optional year.
std::optional<DueDateWords> due_day_month_words(std::string_view text) {
  std::optional<std::pair<std::size_t, std::size_t>> day = due_day_at(text, 0);
  if (!day) return std::nullopt;
  const std::size_t month_at = due_space_end(text, day->second);
  if (month_at == day->second) return std::nullopt;
  const std::size_t month_end = due_run_end(text, month_at, is_ascii_lower);
  if (month_end == month_at) return std::nullopt;
  DueDateWords words{text.substr(0, day->first), text.substr(month_at, month_end - month_at), std::nullopt};
  if (!due_year_tail(text, month_end, words.year)) return std::nullopt;
  return words;
}

/// "march 5", "march 12th, 2026": the month word, white space, the day and optional
/// ordinal suffix, then the optional year.
std::optional<DueDateWords> due_month_day_words(std::string_view text) {
  const std::size_t month_end = due_run_end(text, 0, is_ascii_lower);
  if (month_end == 0) return std::nullopt;
  const std::size_t day_at = due_space_end(text, month_end);
  if (day_at == month_end) return std::nullopt;
  std::optional<std::pair<std::size_t, std::size_t>> day = due_day_at(text, day_at);
  if (!day) return std::nullopt;
  DueDateWords words{text.substr(day_at, day->first - day_at), text.substr(0, month_end), std::nullopt};
  if (!due_year_tail(text, day->second, words.year)) return std::nullopt;
  return words;
}

/// The month-and-day rules: a stated year decides; otherwise this year's date when it
/// lies on the asked side of today (today counts on both sides), else the next (or
/// previous) year's.
std::optional<js::EpochMs> month_day_answer(int month, int day, std::optional<std::string_view> year_text,
                                            const DueDay& today_date, js::EpochMs today, bool toward_past) {
  if (day == 0) return std::nullopt;
  if (year_text) {
    long long year = parse_int(*year_text);
    if (day > due_month_days(year, month)) return std::nullopt;
    return utc_day_ms(year, month, day);
  }
  if (day <= due_month_days(today_date.year, month)) {
    std::optional<js::EpochMs> candidate = utc_day_ms(today_date.year, month, day);
    if (candidate && (toward_past ? *candidate <= today : *candidate >= today)) return candidate;
  }
  long long other_year = today_date.year + (toward_past ? -1 : 1);
  if (day > due_month_days(other_year, month)) return std::nullopt;
  return utc_day_ms(other_year, month, day);
}

std::optional<js::EpochMs> read_phrase(std::string_view text, js::EpochMs today, const DueDay& today_date,
                                       bool toward_past) {
  int weekday = static_cast<int>(((floor_div(today, kDayMs) + 4) % 7 + 7) % 7);
  js::EpochMs week_start = today + (weekday == 0 ? -6 : 1 - weekday) * kDayMs;

  const char first = text.front();
  if (text.size() == 10 && is_ascii_digit(first)) {
    if (is_due_iso_date(text)) {
      long long year = parse_int(text.substr(0, 4));
      int month = parse_int(text.substr(5, 2));
      int day = parse_int(text.substr(8, 2));
      if (month < 1 || month > 12 || day < 1 || day > due_month_days(year, month - 1)) return std::nullopt;
      return utc_day_ms(year, month - 1, day);
    }
  }

  std::optional<DueDateWords> dated;
  if (is_ascii_lower(first) && std::any_of(text.begin(), text.end(), is_ascii_digit)) {
    dated = due_month_day_words(text);
  } else if (is_ascii_digit(first)) {
    dated = due_day_month_words(text);
  }
  if (dated) {
    if (std::optional<int> month = month_index(dated->month)) {
      return month_day_answer(*month, parse_int(dated->day), dated->year, today_date, today, toward_past);
    }
  }

  // "today" is no weekday name, so it can be answered before the weekday step. Every
  // weekday name ends in "day", and the name ends the phrase.
  if (text == "today") return today;
  std::optional<DueWeekdayWords> named;
  if (text.ends_with("day")) named = due_weekday_words(text);
  if (named) {
    if (std::optional<int> wanted = weekday_index(named->name)) {
      int w = *wanted;
      if (named->lead == "next") {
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
  // The end-of patterns, whose only choice is an optional "the ".
  if (text == "end of week" || text == "end of the week") return week_start + 4 * kDayMs;
  if (text == "end of month" || text == "end of the month") {
    return utc_day_ms(today_date.year, today_date.month, due_month_days(today_date.year, today_date.month));
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string> due_date_text(js::EpochMs time) {
  // The years 0 to 9999 are written as ISO text writes them, four digits; any other
  // year takes the ISO text's own form.
  const DueDay date = due_day_of(floor_div(time, kDayMs));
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
  if (month < 0 || month > 11 || day < 1 || day > due_month_days(year, month)) return std::nullopt;
  return js::days_from_civil(year, static_cast<unsigned>(month) + 1, static_cast<unsigned>(day)) * kDayMs;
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
  // A caller reads many phrases against one evidence time in a row: the reference is
  // parsed again only when it changes.
  struct ReferenceDay {
    std::string text;
    bool parsed = false;
    std::optional<js::EpochMs> today;
    DueDay date{};
  };
  thread_local ReferenceDay held;
  if (!held.parsed || held.text != reference) {
    held.text.assign(reference);
    held.parsed = true;
    held.today.reset();
    if (std::optional<js::EpochMs> reference_ms = js::js_date_parse(reference)) {
      held.date = due_day_of(floor_div(*reference_ms, kDayMs));
      // The calendar range that has ISO text (`js_iso_string`): the years -262143 to
      // 262142. A reference in the years 0-99 is read as its 1900s day (the Date.UTC
      // reading).
      if (held.date.year >= -262'143 && held.date.year <= 262'142) {
        held.today = utc_day_ms(held.date.year, held.date.month, held.date.day);
      }
    }
  }
  if (!held.today) return std::nullopt;
  const js::EpochMs today = *held.today;
  const DueDay today_date = held.date;

  // Phrases are lowered into a buffer kept for the thread instead of a new string each.
  thread_local std::string lowered;
  js::assign_js_lower_case(lowered, js::js_trim(phrase));
  std::string_view text = lowered;
  for (;;) {
    std::string_view next = after_due_lead_word(text, {"by", "on", "before", "until", "due"});
    next = js::js_trim(after_due_lead_word(next, {"the"}));
    if (next.size() == text.size()) break;
    text = next;
  }
  if (text.empty()) return std::nullopt;

  std::optional<js::EpochMs> day = read_phrase(text, today, today_date, toward_past);
  if (!day) return std::nullopt;
  return due_date_text(*day);
}

}  // namespace ovik_kl::d2
