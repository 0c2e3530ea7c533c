#pragma once
// The date-time text of telemetry payloads: RFC 3339 in UTC with "Z", the fraction of
// the second without trailing zeros and left out at a whole second
// ("2026-12-14T17:15:10.12Z", "2026-12-14T17:15:10Z").

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tellvane {

/// The text of a time in milliseconds since 1970; nothing from the year 10000 on.
std::optional<std::string> rfc3339_ms_text(std::uint64_t ms);

/// A date-time text read back into milliseconds since 1970; nothing when it is no
/// date-time with a zone or lies before 1970.
std::optional<std::uint64_t> rfc3339_text_ms(std::string_view text);

}  // namespace tellvane
