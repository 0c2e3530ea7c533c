/*
 * Cuts texts by UTF-16 code units and hashes a list of refs, sorting views of them so that neither
 * the caller's list nor its texts are touched.
 */
#include "kl/d2/text/utf16_views.hpp"

#include <algorithm>
#include <cstdint>
#include <vector>

#include <fmt/format.h>

#include "kl/d2/text/text_hashes.hpp"
#include "kl/js/utf16.hpp"

namespace ovik_kl::d2 {

std::u16string utf16_units(std::string_view text) { return js::to_utf16(text); }

std::u16string utf16_prefix(std::string_view text, std::size_t count) {
  std::u16string units;
  units.reserve(std::min(count, text.size()));
  std::size_t pos = 0;
  while (pos < text.size() && units.size() < count) {
    char32_t c = js::decode_utf8(text, pos);
    if (c >= 0x10000) {
      units.push_back(static_cast<char16_t>(0xD800 + ((c - 0x10000) >> 10)));
      // With a count of 1, a text opening with U+1F600 yields 0xD83D alone; this second check
      // keeps the result from passing `count`.
      if (units.size() < count) units.push_back(static_cast<char16_t>(0xDC00 + ((c - 0x10000) & 0x3FF)));
    } else {
      units.push_back(static_cast<char16_t>(c));
    }
  }
  return units;
}

std::string refs_fingerprint(std::span<const std::string> refs) {
  std::vector<std::string_view> sorted(refs.begin(), refs.end());
  std::stable_sort(sorted.begin(), sorted.end(), js::js_less);
  std::uint32_t hash = kFnv1aOffsetBasis;
  // The 0x1F marks where a ref ends: without it "ab", "c" and "a", "bc" would fold the same units.
  for (std::string_view ref : sorted) hash = fnv1a_mix(fnv1a_utf16_update(hash, ref), 0x1F);
  return fmt::format("{:08x}", hash);
}

}  // namespace ovik_kl::d2
