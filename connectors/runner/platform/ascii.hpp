#pragma once
// ASCII character classes and case folding, the only ones URLs, header names and
// encoding labels know: bytes outside ASCII, UTF-8 ones included, are in no class and
// stay as they are. The classes take an int, so that a parser's end-of-input value
// (negative) is in none of them.

#include <string>
#include <string_view>

#include "kl/js/ascii_case.hpp"

namespace zelto::runner {

inline bool is_ascii_alpha(int c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
inline bool is_ascii_digit(int c) { return c >= '0' && c <= '9'; }
inline bool is_ascii_hex(int c) { return is_ascii_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

/// The value of a hex digit; -1 for any other character.
inline int hex_value(int c) {
  if (is_ascii_digit(c)) return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

/// A character of an HTTP token (a header name, a media type, a parameter name).
inline bool is_http_token_char(int c) {
  if (is_ascii_alpha(c) || is_ascii_digit(c)) return true;
  return c > 0 && c < 0x80 && std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

/// A non-empty run of token characters.
inline bool is_http_token(std::string_view text) {
  if (text.empty()) return false;
  for (char c : text) {
    if (!is_http_token_char(static_cast<unsigned char>(c))) return false;
  }
  return true;
}

/// A header value that may be sent: no control character but horizontal tab, and no DEL
/// (bytes 128-255 pass).
inline bool is_valid_header_value(std::string_view value) {
  for (const char ch : value) {
    const auto c = static_cast<unsigned char>(ch);
    if ((c < 0x20 && c != '\t') || c == 0x7F) return false;
  }
  return true;
}

// The fold and the case-blind compare are kl/js's, the lowest layer that needs them.
using ovik_kl::js::ascii_lower;
using ovik_kl::js::ascii_lowered;
using ovik_kl::js::equals_ignoring_ascii_case;

}  // namespace zelto::runner
