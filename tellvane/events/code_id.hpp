#pragma once
// Module code identifiers in their compared form.

#include <optional>
#include <string>
#include <string_view>

namespace tellvane::events {

/// Every "-" removed and A-Z turned into a-z; given only when the result is 32 to 64
/// characters that are all hex digits.
std::optional<std::string> normalize_code_id(std::string_view code_id);

}  // namespace tellvane::events
