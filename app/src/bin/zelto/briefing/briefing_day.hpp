#pragma once
// The small exact texts of `zelto briefing`: the check of `--date`, the briefing's day
// (the local calendar day of an instant), the RFC 3339 text of the ready instant, the
// owners argument of the script, and the error texts of the node process. Local means
// the C library's zone (TZ, else /etc/localtime).

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace zelto::cli {

/// Checks a `--date` text: three parts separated by "-" of exactly 4, 2 and 2 ASCII
/// digits that name a real calendar date. The failure is "--date must be a real
/// YYYY-MM-DD calendar date (for example 2026-09-23), got: " + the text as a JSON string.
std::expected<void, std::string> parse_briefing_date(std::string_view text);

/// The local calendar day of an instant as YYYY-MM-DD (a year outside 0-9999 carries its
/// sign), or nothing when the instant has no local date in the years -262144 to 262143.
std::optional<std::string> local_day_text(std::int64_t epoch_ms);

/// The text unchanged (it is not checked here); when absent, today's local day read from
/// the clock at the call.
std::string day_text_or_today(std::optional<std::string_view> text);

/// The briefing's day for `now_ms`: its local day, or today's when it has none.
std::string briefing_day_text(std::int64_t now_ms);

/// The instant in UTC as YYYY-MM-DDTHH:MM:SS, then "." and three digits only when the
/// milliseconds are not zero, then "+00:00" (never "Z"); the division is floored, so -1
/// is 1969-12-31T23:59:59.999+00:00. Nothing for nothing, or for a date outside the
/// years -262144 to 262143.
std::optional<std::string> instant_rfc3339_text(std::optional<std::int64_t> epoch_ms);

/// The owner slugs as one compact JSON array of strings: ["a","b"].
std::string owners_argument(std::span<const std::string> owners);

/// "node spawn failed: " + the system's text.
std::string node_spawn_error(std::string_view system_text);
/// "node wait: " + the system's text.
std::string node_wait_error(std::string_view system_text);
/// "headless output parse: " + the JSON reader's text.
std::string headless_parse_error(std::string_view reader_text);

}  // namespace zelto::cli
