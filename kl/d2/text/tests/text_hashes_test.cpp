#include "kl/d2/text/text_hashes.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <string_view>
#include <utility>

namespace ovik_kl::d2 {
namespace {

TEST(TextHashes, FoldTheUtf16CodeUnitsOfAsciiAndOtherTextsAlike) {
  // The hashes an ECMAScript loop over `charCodeAt` gives: ASCII alone, two-byte and
  // three-byte characters among ASCII, and characters above U+FFFF as their surrogates.
  const std::pair<std::string_view, std::uint32_t> cases[] = {
      {"", 2166136261u},
      {"a", 3826002220u},
      {"send the deck", 3244802325u},
      {"\xC3\xA9", 1812687940u},
      {"na\xC3\xAFve caf\xC3\xA9", 1987337365u},
      {"\xF0\x9F\x9A\x80 go", 3111898198u},
      {"x\xE2\x80\xA8y\xF0\x9F\xA7\xAAz", 2325713578u},
  };
  for (const auto& [text, hash] : cases) {
    EXPECT_EQ(fnv1a_utf16(text), hash) << text;
    // Folded piece by piece, split inside the ASCII run, the same.
    const std::size_t half = text.size() / 2;
    if (half > 0 && static_cast<unsigned char>(text[half]) < 0x80) {
      EXPECT_EQ(fnv1a_utf16_update(fnv1a_utf16(text.substr(0, half)), text.substr(half)), hash) << text;
    }
  }
}

}  // namespace
}  // namespace ovik_kl::d2
