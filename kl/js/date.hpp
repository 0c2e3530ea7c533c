#pragma once
// ECMAScript dates: toISOString, Date.parse of the date-time string format, and the
// system clock; and the UTC time text of any time. Times are signed milliseconds since
// 1970-01-01T00:00:00Z.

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

}  // namespace ovik_kl::js
