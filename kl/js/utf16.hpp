#pragma once
// The one set of UTF-8 and UTF-16 helpers: texts are UTF-8, but wherever ECMAScript
// measures, slices or orders a text it counts UTF-16 code units. A surrogate pair split
// by a slice comes back as U+FFFD. Bytes from outside become valid UTF-8 through
// `to_valid_utf8` at the door they enter by.

#include <compare>
#include <cstddef>
#include <string>
#include <string_view>

namespace ovik_kl::js {

/// Whether the bytes are well-formed UTF-8: no overlong form, no encoded surrogate,
/// nothing above U+10FFFF, no cut sequence.
bool is_valid_utf8(std::string_view bytes);

/// The bytes of the well-formed UTF-8 character at `pos` (1 to 4), or 0 when the bytes
/// there do not form one (overlong, surrogate, above U+10FFFF, cut short, a stray
/// continuation byte). `pos` must lie inside the bytes. Inline, after `utf8_step`: the
/// ledger's reader takes every character past ASCII through it.
inline std::size_t utf8_character_length(std::string_view bytes, std::size_t pos);

// The sequence that starts at `pos`: its length and whether it is one well-formed
// character. An ill-formed one has the length of its maximal subpart (at least 1): the
// bytes that could still begin a character, before the first byte that cannot continue
// it, which the decoder reads afresh.
struct Utf8Step {
  std::size_t length;
  bool valid;
};

inline Utf8Step utf8_step(std::string_view bytes, std::size_t pos) {
  const auto byte_at = [&](std::size_t at) { return static_cast<unsigned char>(bytes[at]); };
  const unsigned char lead = byte_at(pos);
  if (lead < 0x80) return {1, true};
  std::size_t trailing = 0;
  unsigned char lower = 0x80;
  unsigned char upper = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    trailing = 1;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    trailing = 2;
    if (lead == 0xE0) lower = 0xA0;  // below: overlong
    if (lead == 0xED) upper = 0x9F;  // above: a surrogate
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    trailing = 3;
    if (lead == 0xF0) lower = 0x90;  // below: overlong
    if (lead == 0xF4) upper = 0x8F;  // above: past U+10FFFF
  } else {
    return {1, false};
  }
  for (std::size_t i = 1; i <= trailing; ++i) {
    if (pos + i >= bytes.size()) return {i, false};
    const unsigned char b = byte_at(pos + i);
    if (b < lower || b > upper) return {i, false};
    lower = 0x80;
    upper = 0xBF;
  }
  return {trailing + 1, true};
}

inline std::size_t utf8_character_length(std::string_view bytes, std::size_t pos) {
  const Utf8Step step = utf8_step(bytes, pos);
  return step.valid ? step.length : 0;
}

/// The bytes as text, the way the WHATWG UTF-8 decoder reads them: each maximal subpart
/// of an ill-formed sequence becomes one U+FFFD. Valid UTF-8 comes back unchanged.
std::string to_valid_utf8(std::string_view bytes);

/// to_valid_utf8 in place; a text that is valid already is left untouched (and not
/// copied). Answers whether anything was replaced.
bool make_valid_utf8(std::string& text);

/// The longest prefix of the (valid UTF-8) text that ends on a character boundary and
/// holds at most `max_bytes` bytes.
std::string_view utf8_prefix(std::string_view text, std::size_t max_bytes);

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
