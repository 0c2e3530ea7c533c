#pragma once
// ECMAScript string coercion and white space: ToString, String.prototype.trim,
// String(error).

#include <string>
#include <string_view>
#include <vector>

#include "kl/js/json.hpp"

namespace ovik_kl::js {

/// ECMAScript WhiteSpace and LineTerminator (U+0085 and U+180E are not).
bool is_js_whitespace(char32_t c);

/// The Unicode White_Space property: unlike the ECMAScript set, U+0085 is in it and
/// U+FEFF is not.
bool is_unicode_white_space(char32_t c);

/// ToString of a JSON value (arrays join with ",", null elements as "", nested arrays
/// flatten into the same list; objects are "[object Object]").
std::string js_to_string(ValueView value);

/// ToString of each element of an array, in order (null gives "null").
std::vector<std::string> js_to_strings(ArrayView values);

/// Appends ToString of the value to `out`.
void append_js_to_string(std::string& out, ValueView value);

/// String.prototype.trim: a view of the same characters without the white space ends.
std::string_view js_trim(std::string_view text);

/// The byte length of the Unicode White_Space character that starts at `pos` (inside the
/// text), or 0 when the bytes there are another character or no well-formed one. This is
/// the White_Space property (U+0085 included, U+FEFF not), not ECMAScript's trim set.
std::size_t unicode_white_space_at(std::string_view text, std::size_t pos);
/// The text without Unicode White_Space at its start.
std::string_view trim_unicode_white_space_start(std::string_view text);
/// The text without Unicode White_Space at either end; bytes that form no well-formed
/// character are never white space, so a damaged text is never cut inside them.
std::string_view trim_unicode_white_space(std::string_view text);

/// The characters up to the first white space (empty when the text begins with it).
std::string first_js_word(std::string_view text);

/// The Unicode full lower-case mapping (root locale), as ECMAScript toLowerCase gives it.
std::string js_to_lower_case(std::string_view text);

/// `js_to_lower_case` into `out` (its old text replaced), for a caller that lowers many
/// texts through one buffer.
void assign_js_lower_case(std::string& out, std::string_view text);

/// Where the piece of `text` that starts at `begin` ends: just after the first line break
/// at least `piece` bytes on, or at the text's end. A long text is worked on in such
/// pieces so that a step's copies are a piece's size, not the text's; a line break is
/// white space, and neither cased nor case-ignorable, so no word, link or case context
/// reaches across one.
std::size_t line_piece_end(std::string_view text, std::size_t begin, std::size_t piece = std::size_t{64} << 10);

/// String(new Error(message)): "Error: " + message.
std::string js_error_text(std::string_view message);

}  // namespace ovik_kl::js
