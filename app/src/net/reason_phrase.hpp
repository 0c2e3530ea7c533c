#pragma once
// The standard reason phrases of HTTP status codes. An answer's own status line is never
// shown: a server may write anything there, and the program's texts name a status the
// same way whoever answered.

#include <cstdint>
#include <string>
#include <string_view>

namespace zelto::net {

/// Shown in place of a phrase for a code that has no standard one.
inline constexpr std::string_view kUnknownStatusPhrase = "<unknown status code>";

/// The phrase registered for `status` ("Unauthorized" for 401), or kUnknownStatusPhrase.
std::string_view reason_phrase(unsigned status);

/// The code as three digits, a blank and its phrase: "401 Unauthorized",
/// "599 <unknown status code>".
std::string status_with_reason(std::uint16_t status);

}  // namespace zelto::net
