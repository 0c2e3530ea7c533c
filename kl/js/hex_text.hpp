#pragma once
// Bytes as lower-case hex text, two digits a byte in order: the form digests, build ids
// and code ids are written in.

#include <span>
#include <string>
#include <string_view>

namespace ovik_kl::js {

inline std::string hex_lower(std::span<const unsigned char> bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (const unsigned char b : bytes) {
    out += kDigits[b >> 4];
    out += kDigits[b & 0x0F];
  }
  return out;
}

inline std::string hex_lower(std::string_view bytes) {
  return hex_lower(std::span<const unsigned char>(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size()));
}

}  // namespace ovik_kl::js
