/*
 * Checks UTF-16 views of UTF-8 text and a fingerprint of refs that ignores their order.
 */
#include "kl/d2/text/utf16_views.hpp"

#include <gtest/gtest.h>

#include <vector>

#include "kl/js/utf16.hpp"

namespace ovik_kl::d2 {
namespace {

TEST(Utf16Views, UnitsAndPrefix) {
  const std::string text = "a\U0001F600b";
  EXPECT_EQ(utf16_units(text), (std::u16string{0x61, 0xD83D, 0xDE00, 0x62}));
  // The emoji takes two units, so a prefix of 2 ends inside its pair and converts back with
  // U+FFFD.
  EXPECT_EQ(utf16_prefix(text, 2), (std::u16string{0x61, 0xD83D}));
  EXPECT_EQ(js::utf16_to_string_lossy(utf16_prefix(text, 2)), "a\uFFFD");
  EXPECT_EQ(utf16_prefix(text, 0), u"");
  EXPECT_EQ(utf16_prefix(text, 99), utf16_units(text));
}

TEST(Utf16Views, RefsFingerprint) {
  EXPECT_EQ(refs_fingerprint({}), "811c9dc5");
  const std::vector<std::string> one = {"abc"};
  EXPECT_EQ(refs_fingerprint(one), "7333ea7c");
  std::vector<std::string> refs = {"artifact:\uE000", "artifact:\U00010000", "artifact:b", "artifact:a"};
  const std::string expected = refs_fingerprint(refs);
  // next_permutation stops after the last order, so starting sorted covers all 24.
  std::sort(refs.begin(), refs.end());
  do {
    ASSERT_EQ(refs_fingerprint(refs), expected);
  } while (std::next_permutation(refs.begin(), refs.end()));
  // The borders between refs count, not just the joined letters.
  EXPECT_NE(refs_fingerprint(one), refs_fingerprint(std::vector<std::string>{"ab", "c"}));
}

}  // namespace
}  // namespace ovik_kl::d2
