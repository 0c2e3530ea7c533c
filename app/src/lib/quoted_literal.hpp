#pragma once
// The one way the program writes a text as a quoted literal inside a sentence for a
// person (a world's name in a refusal, a value in a sign-in message): the reader must
// see exactly which characters the text holds, control characters included.

#include <string>
#include <string_view>

namespace zelto::lib {

/// The text in double quotation marks: `"` and `\` get a backslash in front; tab,
/// carriage return, line feed and NUL are written \t, \r, \n and \0; every other
/// control character (U+0001-U+001F, U+007F, U+0080-U+009F) is written \u{hex} in
/// lower-case hex without leading zeros. Everything else is kept as it is, bytes that
/// are not UTF-8 included.
std::string quoted_literal(std::string_view text);

/// `quoted_literal` appended to `out`.
void append_quoted_literal(std::string& out, std::string_view text);

}  // namespace zelto::lib
