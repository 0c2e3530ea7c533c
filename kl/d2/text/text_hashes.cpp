#include "kl/d2/text/text_hashes.hpp"

#include "kl/js/utf16.hpp"

namespace ovik_kl::d2 {

std::uint32_t fnv1a_utf16_update(std::uint32_t hash, std::string_view text) {
  std::size_t pos = 0;
  while (pos < text.size()) {
    // An ASCII byte is a character of one code unit, its own value: most of an id's text
    // is folded without decoding.
    if (const auto byte = static_cast<unsigned char>(text[pos]); byte < 0x80) {
      hash = fnv1a_mix(hash, byte);
      ++pos;
      continue;
    }
    const char32_t c = js::decode_utf8(text, pos);
    if (c >= 0x10000) {
      hash = fnv1a_mix(hash, 0xD800 + ((c - 0x10000) >> 10));
      hash = fnv1a_mix(hash, 0xDC00 + ((c - 0x10000) & 0x3FF));
    } else {
      hash = fnv1a_mix(hash, c);
    }
  }
  return hash;
}

std::uint32_t fnv1a_utf16(std::string_view text) { return fnv1a_utf16_update(kFnv1aOffsetBasis, text); }

}  // namespace ovik_kl::d2
