#pragma once
// The one set of UTF-16 helpers: texts are UTF-8, but wherever ECMAScript measures,
// slices or orders a text it counts UTF-16 code units. A surrogate pair split by a
// slice comes back as U+FFFD.

#include <compare>
#include <cstddef>
#include <string>
#include <string_view>

namespace ovik_kl::js {

/// Decodes one UTF-8 scalar value at `pos` (the text is valid UTF-8) and advances `pos`.
char32_t decode_utf8(std::string_view text, std::size_t& pos);

/// Appends the UTF-8 form of a scalar value.
void append_utf8(std::string& out, char32_t c);

/// Length in UTF-16 code units.
std::size_t utf16_length(std::string_view text);

/// The UTF-16 code units of a text.
std::u16string to_utf16(std::string_view text);

/// Code units back to text: a lone surrogate becomes U+FFFD; the unit after a lone
/// high surrogate is read afresh.
std::string utf16_to_string_lossy(std::u16string_view units);

/// ECMAScript slice(begin, end) over code units with both bounds clamped to the length
/// (end < begin gives ""); a split pair becomes U+FFFD.
std::string utf16_slice(std::string_view text, std::size_t begin, std::size_t end);

/// The default ECMAScript string order: UTF-16 code units compared one by one, a
/// prefix first. Differs from byte order only where a character above U+FFFF meets
/// one from U+E000 to U+FFFF.
std::strong_ordering js_compare_strings(std::string_view a, std::string_view b);

/// js_compare_strings(a, b) < 0, for sorts.
inline bool js_less(std::string_view a, std::string_view b) { return js_compare_strings(a, b) < 0; }

}  // namespace ovik_kl::js
