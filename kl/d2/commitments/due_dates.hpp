#pragma once
// The deadline words of a commitment claim ("by Friday", "end of the month", "12th
// March", "2025-04-01") read as a calendar date against the claim's evidence time:
// forwards for an open promise, backwards for one already resolved or contradicted.
// The grammar is small and closed: a phrase it does not know gives no date, never a
// guess. Day arithmetic is whole UTC days; no local time zone takes part.

#include <optional>
#include <string>
#include <string_view>

#include "kl/js/date.hpp"

namespace ovik_kl::d2 {

/// "YYYY-MM-DD", or nothing when the phrase matches no rule, names an impossible date
/// or the reference time does not parse.
std::optional<std::string> parse_due_date(std::string_view phrase, std::string_view reference, bool toward_past);

/// The first ten characters of the time's ISO text; nothing out of range.
std::optional<std::string> due_date_text(js::EpochMs time);
/// The UTC midnight of the date (zero-based month; a year 0-99 means 1900-1999), or
/// nothing for a date that does not exist.
std::optional<js::EpochMs> utc_day_ms(long long year, int month, int day);
/// Whether an owner-given due date names a real day: exactly "DDDD-DD-DD" in ASCII
/// digits, not the year "0000", a valid ECMAScript date-time once "T00:00:00.000Z" is
/// appended, and that instant's ISO text begins with the same ten characters (so a day
/// the month does not have, such as the 30th of February, is no date).
bool is_real_due_date(std::string_view text);
/// Zero-based month of an exact month word ("jan", "sept", "march", ...).
std::optional<int> month_index(std::string_view text);

}  // namespace ovik_kl::d2
