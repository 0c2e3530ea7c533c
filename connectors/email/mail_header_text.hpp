#pragma once
// The text rules of header values and multipart answers from outside: Unicode
// White_Space in UTF-8 (where it starts, trimming it, the first word it bounds; bytes
// that form no well-formed character are never white space) and ASCII case-blind
// prefixes of keywords (the case-blind compare itself is kl/js/ascii_case.hpp's).

#include <cstddef>
#include <string_view>

namespace zelto::email {

/// The byte length of the White_Space character that starts at `pos` (inside the text),
/// or 0 when the bytes there are another character or no well-formed one.
std::size_t white_space_at(std::string_view text, std::size_t pos);

/// The text without White_Space at its start.
std::string_view trim_white_space_start(std::string_view text);
/// The text without White_Space at either end.
std::string_view trim_white_space(std::string_view text);

/// The first run of characters other than White_Space, after any leading White_Space;
/// empty when the text holds nothing else.
std::string_view first_word(std::string_view text);

/// Whether `text` starts with `prefix`, ASCII letters compared without regard to case.
bool ascii_istarts_with(std::string_view text, std::string_view prefix);

}  // namespace zelto::email
