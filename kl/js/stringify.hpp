#pragma once
// JSON.stringify (no replacer, no indentation), byte for byte: array-index keys first
// in numeric order, ECMAScript number text, and only the escapes ECMAScript writes.
// Every ledger line and every row hash is built from this text.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "kl/js/json.hpp"
#include "kl/js/json_view.hpp"

namespace ovik_kl::js {

/// Appends the JSON text of a value.
void js_stringify_value(std::string& out, ValueView value);

/// Appends the JSON text of an object (ECMAScript own-property order).
void js_stringify_object(std::string& out, ObjectView object);

/// Appends the quoted and escaped text.
void js_quote_string(std::string& out, std::string_view text);

/// Appends one piece of a quoted text: the opening quote when `opens`, the piece's
/// escapes, the closing quote when `closes`. Escapes are by byte, so the pieces of a text
/// cut anywhere, written in order from the first (opens) to the last (closes), are its
/// `js_quote_string` text.
void js_quote_string_part(std::string& out, std::string_view text, bool opens, bool closes);

/// Whether `text`, which `parse_json_object` read as `object`, is exactly the text that
/// `js_stringify_object` writes for `object`: no white space, only the escapes and number
/// texts stringify writes, no key given twice, and in every object the array-index keys
/// first, in ascending numeric order, as stringify writes them. Found from the text
/// alone, without writing it.
bool is_stringify_text(std::string_view text, ObjectView object);

/// Whether a number text that JSON reads is the text stringify writes for the number it
/// reads as. Reading follows `parse_json`: an integer text in 64 bits is an integer,
/// anything else a double; stringify writes integers below 2^53 in magnitude as their
/// digits and every other number as its ECMAScript text.
bool is_stringify_number(std::string_view number);

/// The character of the escape at `p` (a backslash, before `end`) when it is the escape
/// stringify writes for that character; `p` is then moved past the escape. Readers call
/// it for every escape of a line, so it is inline.
inline std::optional<char> stringify_escape(const char*& p, const char* const end) {
  if (end - p < 2) return std::nullopt;
  char c = 0;
  switch (p[1]) {
    case '"': c = '"'; break;
    case '\\': c = '\\'; break;
    case 'b': c = '\b'; break;
    case 'f': c = '\f'; break;
    case 'n': c = '\n'; break;
    case 'r': c = '\r'; break;
    case 't': c = '\t'; break;
    case 'u': {
      // Only the control characters without a short escape are written as \u00xx,
      // in lower-case hex.
      if (end - p < 6 || p[2] != '0' || p[3] != '0' || (p[4] != '0' && p[4] != '1')) return std::nullopt;
      const char low = p[5];
      unsigned digit = 0;
      if (low >= '0' && low <= '9') {
        digit = static_cast<unsigned>(low - '0');
      } else if (low >= 'a' && low <= 'f') {
        digit = static_cast<unsigned>(low - 'a' + 10);
      } else {
        return std::nullopt;
      }
      c = static_cast<char>(static_cast<unsigned>(p[4] - '0') * 16 + digit);
      if (c == '\b' || c == '\t' || c == '\n' || c == '\f' || c == '\r') return std::nullopt;
      p += 6;
      return c;
    }
    default: return std::nullopt;
  }
  p += 2;
  return c;
}

/// The members of the object and of every object within it, at any depth.
std::size_t members_within(ObjectView object);

/// The JSON text of a value as a new string.
std::string js_stringify(ValueView value);

/// The byte length of the text `js_stringify` writes for the value, found by the same
/// writer without building the text.
std::size_t js_stringify_size(ValueView value);

/// The numeric value of a key that is an ECMAScript array index (0 .. 2^32-2, no
/// leading zero, digits only), or nothing.
std::optional<std::uint32_t> array_index_of_key(std::string_view key);

}  // namespace ovik_kl::js
