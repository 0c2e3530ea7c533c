/*
 * Hashes a text with 32-bit FNV-1a, converting it to UTF-16 first and folding in each code unit
 * whole, not byte by byte.
 */
#include "kl/d2/text_hashes.hpp"

#include "kl/js/utf16.hpp"

namespace ovik_kl::d2 {

std::uint32_t fnv1a_utf16(std::string_view text) {
  constexpr std::uint32_t kOffsetBasis = 2166136261u;
  constexpr std::uint32_t kPrime = 16777619u;
  std::uint32_t hash = kOffsetBasis;
  for (char16_t unit : js::to_utf16(text)) {
    hash ^= static_cast<std::uint32_t>(unit);
    hash *= kPrime;
  }
  return hash;
}

}  // namespace ovik_kl::d2
