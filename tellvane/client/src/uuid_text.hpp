#pragma once
// Reading a UUID from text in the forms a standard UUID parser takes: 32 hex digits or
// the hyphenated 8-4-4-4-12 form, either one braced or after "urn:uuid:" (the prefix in
// any case).

#include <optional>
#include <string>
#include <string_view>

namespace tellvane {

/// The UUID in its hyphenated lower-case form; none when the text is no UUID.
std::optional<std::string> canonical_uuid_text(std::string_view text);

}  // namespace tellvane
