/*
 * Turns epoch milliseconds into UTC text and reads such text back; calendar arithmetic and parsing
 * belong to the JavaScript date helpers, while this code settles which years, zones and signs are
 * let through.
 */
#include "tellvane/client/src/time_text.hpp"

#include <fmt/format.h>

#include "kl/js/date.hpp"

namespace tellvane {

std::optional<std::string> rfc3339_ms_text(std::uint64_t ms) {
  constexpr std::uint64_t kMsPerDay = 86'400'000;
  const auto days = static_cast<std::int64_t>(ms / kMsPerDay);
  const ovik_kl::js::CivilDate date = ovik_kl::js::civil_from_days(days);
  // Four digits hold the year: 253402300800000 ms, the first instant of 10000, gives nothing.
  if (date.year > 9999) return std::nullopt;
  const std::uint64_t in_day = ms % kMsPerDay;
  const std::uint64_t seconds = in_day / 1000;
  std::string text = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", date.year, date.month, date.day, seconds / 3600,
                                 seconds / 60 % 60, seconds % 60);
  // 120 is padded to "120" and cut to "12"; 5 stays "005". A non-zero fraction keeps a digit that
  // stops the loop.
  if (const std::uint64_t fraction = in_day % 1000; fraction != 0) {
    std::string digits = fmt::format("{:03}", fraction);
    while (digits.back() == '0') digits.pop_back();
    text += '.';
    text += digits;
  }
  text += 'Z';
  return text;
}

std::optional<std::uint64_t> rfc3339_text_ms(std::string_view text) {
  // A text without a zone would read as local time; telemetry times always carry one.
  const bool utc = text.ends_with('Z') || text.ends_with('z');
  // The size test comes first so that size() - 6 cannot wrap below zero.
  const bool offset = text.size() > 6 && (text[text.size() - 6] == '+' || text[text.size() - 6] == '-') &&
                      text[text.size() - 3] == ':';
  if (text.find_first_of("Tt") == std::string_view::npos || (!utc && !offset)) return std::nullopt;
  const std::optional<ovik_kl::js::EpochMs> ms = ovik_kl::js::js_date_parse(text);
  if (!ms || *ms < 0) return std::nullopt;
  return static_cast<std::uint64_t>(*ms);
}

}  // namespace tellvane
