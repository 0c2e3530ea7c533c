#pragma once
// ASCII case folding, the only case rule of URLs, header names and encoding labels:
// bytes outside A-Z, UTF-8 ones included, stay as they are.

#include <string>
#include <string_view>

namespace zelto::runner {

inline char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + ('a' - 'A')) : c; }

inline std::string ascii_lowered(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = ascii_lower(c);
  return out;
}

}  // namespace zelto::runner
