#pragma once
// How a sentence for a person shows a text or a value it is about: a text as a quoted
// literal in which every control character can be seen, and a value found where another
// was expected by its kind and text ("integer `5`", "string \"a\""), as the record
// readers' refusals, the tool arguments' and the acts' name it.

#include <string>
#include <string_view>

#include "kl/js/json_view.hpp"

namespace ovik_kl::js {

/// The text in double quotation marks: `"` and `\` get a backslash in front; tab,
/// carriage return, line feed and NUL are written \t, \r, \n and \0; every other
/// control character (U+0001-U+001F, U+007F, U+0080-U+009F) is written \u{hex} in
/// lower-case hex without leading zeros. Everything else is kept as it is, bytes that
/// are not UTF-8 included.
std::string quoted_literal(std::string_view text);

/// `quoted_literal` appended to `out`.
void append_quoted_literal(std::string& out, std::string_view text);

/// How a value found is named in a refusal: "null", "boolean `true`", "integer `5`",
/// "floating point `7.0`" (the compact number form), "string " + its quoted literal,
/// "sequence" or "map".
std::string unexpected_value_text(ValueView value);

}  // namespace ovik_kl::js
