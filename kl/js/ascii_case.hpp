#pragma once
// ASCII case folding and case-blind comparison, for the names that only know ASCII
// case (URL schemes and hosts, header names, media types, encoding labels, addresses
// compared as recorded): bytes outside A-Z, UTF-8 ones included, stay as they are.
// Unicode case mapping is `js_to_lower_case` (kl/js/text.hpp).

#include <cstddef>
#include <string>
#include <string_view>

namespace ovik_kl::js {

inline char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + ('a' - 'A')) : c; }

inline std::string ascii_lowered(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = ascii_lower(c);
  return out;
}

/// Equal when A-Z and a-z are taken as the same letters.
inline bool equals_ignoring_ascii_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
  }
  return true;
}

}  // namespace ovik_kl::js
