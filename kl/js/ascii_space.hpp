#pragma once
// Trimming a set of ASCII white-space bytes, for the texts whose format names its own set
// (a ledger line, an HTTP field, a base64 text). The set is an argument, one of the named
// sets below, so that every such trim is the one loop. Bytes outside the set, UTF-8 ones
// included, are content. White space in the plain sense of a text read from a person or
// a setting is Unicode White_Space: `trim_unicode_white_space` (kl/js/text.hpp).

#include <string_view>

namespace ovik_kl::js {

/// The ASCII white space of the web's standards: tab, line feed, form feed, carriage
/// return and space. A vertical tab is content. A ledger line is trimmed of these.
inline constexpr std::string_view kAsciiWhiteSpace = "\t\n\f\r ";
/// HTTP white space: tab, line feed, carriage return and space (no form feed).
inline constexpr std::string_view kHttpWhiteSpace = "\t\n\r ";
/// Tab and space: HTTP's optional white space in a field, a shell line's blanks.
inline constexpr std::string_view kTabOrSpace = "\t ";
/// The C locale's white space (`isspace`): the web's set and the vertical tab, as a
/// name the C++ runtime wrote is padded.
inline constexpr std::string_view kCLocaleSpace = "\t\n\v\f\r ";

inline bool in_ascii_set(char c, std::string_view set) { return set.find(c) != std::string_view::npos; }

/// The text without bytes of `set` at its start.
inline std::string_view trim_ascii_start(std::string_view text, std::string_view set) {
  while (!text.empty() && in_ascii_set(text.front(), set)) text.remove_prefix(1);
  return text;
}

/// The text without bytes of `set` at its end.
inline std::string_view trim_ascii_end(std::string_view text, std::string_view set) {
  while (!text.empty() && in_ascii_set(text.back(), set)) text.remove_suffix(1);
  return text;
}

/// The text without bytes of `set` at either end: a view of the same characters.
inline std::string_view trim_ascii(std::string_view text, std::string_view set) {
  return trim_ascii_end(trim_ascii_start(text, set), set);
}

}  // namespace ovik_kl::js
