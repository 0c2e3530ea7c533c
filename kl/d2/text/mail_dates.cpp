/*
 * Reads the Date: header of a mail into UTC ISO text and accepts a time only within the slack
 * after a reference time. An explicit time is tried first and the header second, both through the
 * same limit check.
 */
#include "kl/d2/text/mail_dates.hpp"

#include <array>
#include <charconv>
#include <cstdint>

#include "kl/js/date.hpp"
#include "kl/js/fault.hpp"
#include "kl/js/text.hpp"
#include "kl/patterns/patterns.hpp"

namespace ovik_kl::d2 {

namespace {

// Expects a group its pattern has already limited to digits; leftover characters or a value too
// large for long long throw InternalFault instead of yielding a missing date.
long long digits(std::string_view text) {
  long long value = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc{} || end != text.data() + text.size()) throw InternalFault("the pattern matched digits");
  return value;
}

// Returns the time when it is within the limit, and nothing when it lies beyond it or either side
// is missing. The limit is inclusive: exactly 86'400'000 ms after the reference still passes.
std::optional<std::string> later_than_allowed(std::optional<js::EpochMs> time, std::string_view reference_iso) {
  std::optional<js::EpochMs> reference = js::js_date_parse(reference_iso);
  if (!time || !reference || *time > *reference + kAssertedSlackMs) return std::nullopt;
  return js::js_iso_string(*time);
}

}  // namespace

std::optional<std::string> parse_mail_date(std::string_view mail_text) {
  std::string_view head = mail_text;
  if (auto end = HEADER_BLOCK_END_RE->first_match(mail_text)) head = mail_text.substr(0, end->begin());
  // Unfolding comes before the header search, so a date continued on the next line is matched as
  // one line.
  const std::string unfolded = HEADER_FOLD_RE->replace_all(head, " ");
  auto line = DATE_HEADER_LINE_RE->first_match(unfolded);
  if (!line || !line->has_group(1)) return std::nullopt;
  const std::string value(js::js_trim(line->group(1)));
  auto date = RFC2822_DATE_RE->first_match(value);
  if (!date) return std::nullopt;

  static constexpr std::array<std::string_view, 12> kMonths = {"jan", "feb", "mar", "apr", "may", "jun",
                                                               "jul", "aug", "sep", "oct", "nov", "dec"};
  const std::string month_name = js::js_to_lower_case(date->group(2));
  long long month = 0;
  for (std::size_t i = 0; i < kMonths.size(); ++i) {
    if (kMonths[i] == month_name) month = static_cast<long long>(i) + 1;
  }
  // An unknown month name must leave here, because days_in_month and days_from_civil below need a
  // month from 1 to 12.
  if (month == 0) return std::nullopt;
  const long long day = digits(date->group(1));
  const long long year = digits(date->group(3));
  const long long hours = digits(date->group(4));
  const long long minutes = digits(date->group(5));
  const long long seconds = date->has_group(6) ? digits(date->group(6)) : 0;
  // The day is checked against the real month length, so 30 Feb is refused. Second 60 is let
  // through for leap seconds and rolls over in the sum below: 23:59:60 becomes 00:00:00 of the
  // next day.
  if (year < 1000 || day < 1 || day > js::days_in_month(year, static_cast<unsigned>(month)) || hours > 23 ||
      minutes > 59 || seconds > 60) {
    return std::nullopt;
  }
  long long offset = 0;
  if (date->has_group(7)) {
    const long long zone_hours = digits(date->group(8));
    const long long zone_minutes = digits(date->group(9));
    if (zone_minutes >= 60) return std::nullopt;
    const long long zone = (zone_hours * 60 + zone_minutes) * 60000;
    // Local time runs ahead of UTC in a "+" zone, so its offset is subtracted: 14:00 +0200 gives
    // -7'200'000 ms and ends as 12:00 UTC.
    offset = date->group(7) == "+" ? -zone : zone;
  }
  const long long day_number = js::days_from_civil(year, static_cast<unsigned>(month), static_cast<unsigned>(day));
  const long long time = day_number * 86'400'000 + hours * 3'600'000 + minutes * 60'000 + seconds * 1000 + offset;
  return js::js_iso_string(time);
}

std::optional<std::string> mail_date_asserted_at(std::string_view mail_text, std::string_view reference_iso) {
  std::optional<std::string> date = parse_mail_date(mail_text);
  if (!date) return std::nullopt;
  return later_than_allowed(js::js_date_parse(*date), reference_iso);
}

std::optional<std::string> checked_asserted_at(std::optional<std::string_view> explicit_time,
                                               std::string_view mail_text, std::string_view reference_iso) {
  if (explicit_time) {
    // An explicit time that does not parse or lies too late is not final; the header date still
    // gets its chance.
    if (auto accepted = later_than_allowed(js::js_date_parse(*explicit_time), reference_iso)) return accepted;
  }
  return mail_date_asserted_at(mail_text, reference_iso);
}

}  // namespace ovik_kl::d2
