#include "kl/js/utf16.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <compare>
#include <random>
#include <string>
#include <vector>

namespace ovik_kl::js {
namespace {

const char* name_of(std::strong_ordering o) {
  if (o < 0) return "less";
  if (o > 0) return "greater";
  return "equal";
}

TEST(Utf8, DecodesAndEncodesEveryLength) {
  const char32_t scalars[] = {0x00, 0x41, 0x7F, 0x80, 0xE9, 0x7FF, 0x800, 0xD7FF,
                              0xE000, 0xFEFF, 0xFFFF, 0x10000, 0x1F600, 0x10FFFF};
  std::string text;
  for (const char32_t c : scalars) append_utf8(text, c);
  EXPECT_EQ(text, std::string("\0A\x7F", 3) +
                      "\u0080\u00e9\u07ff\u0800\ud7ff\ue000\ufeff\uffff\U00010000\U0001F600\U0010FFFF");
  std::size_t pos = 0;
  for (const char32_t c : scalars) EXPECT_EQ(decode_utf8(text, pos), c);
  EXPECT_EQ(pos, text.size());
}

TEST(Utf16, LengthCountsCodeUnits) {
  EXPECT_EQ(utf16_length(""), 0u);
  EXPECT_EQ(utf16_length("abc"), 3u);
  EXPECT_EQ(utf16_length("\u00e9\u20ac"), 2u);
  EXPECT_EQ(utf16_length("a\U0001F600b"), 4u);
  EXPECT_EQ(to_utf16("a\u00e9\U0001F600\uFFFD"), u"a\u00e9\U0001F600\uFFFD");
}

TEST(Utf16, LossyConversionReplacesLoneSurrogates) {
  struct Case {
    std::u16string units;
    const char* text;
  };
  const Case cases[] = {
      {u"a\u00e9\U0001F600", "a\u00e9\U0001F600"},
      {{u'\xD83D', u'a'}, "\uFFFDa"},
      {{u'\xDE00', u'a'}, "\uFFFDa"},
      {{u'x', u'\xD83D'}, "x\uFFFD"},
      {{u'\xD83D', u'\xD83D', u'\xDE00'}, "\uFFFD\U0001F600"},
      {{u'\xDE00', u'\xD83D'}, "\uFFFD\uFFFD"},
      {u"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(utf16_to_string_lossy(c.units), c.text) << c.text;
}

TEST(Utf16, SliceClampsAndSplitsPairsIntoReplacement) {
  // "a😀b" is the units a, D83D, DE00, b.
  const std::string text = "a\U0001F600b";
  struct Case {
    std::size_t begin;
    std::size_t end;
    const char* slice;
  };
  const Case cases[] = {
      {0, 4, "a\U0001F600b"}, {0, 100, "a\U0001F600b"}, {1, 3, "\U0001F600"},
      {0, 2, "a\uFFFD"},      {2, 4, "\uFFFDb"},         {1, 2, "\uFFFD"},
      {2, 3, "\uFFFD"},       {3, 4, "b"},               {2, 2, ""},
      {3, 1, ""},             {4, 9, ""},                {100, 200, ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(utf16_slice(text, c.begin, c.end), c.slice) << c.begin << ".." << c.end;
  }
  EXPECT_EQ(utf16_slice("\U0001F600\U0001F601", 1, 3), "\uFFFD\uFFFD");
  EXPECT_EQ(utf16_slice("h\u00e9llo w\u00f6rld", 1, 9), "\u00e9llo w\u00f6r");
}

TEST(JsCompareStrings, OrdersByUtf16CodeUnits) {
  struct Case {
    std::string_view a;
    std::string_view b;
    std::strong_ordering order;
  };
  const Case cases[] = {
      {"", "", std::strong_ordering::equal},
      {"", "a", std::strong_ordering::less},
      {"a", "ab", std::strong_ordering::less},
      {"B", "a", std::strong_ordering::less},
      {"abc", "abc", std::strong_ordering::equal},
      // Above U+FFFF a character begins with a high surrogate, so it sorts before
      // U+E000..U+FFFF although its code point and its UTF-8 bytes are larger.
      {"\U0001F600", "\uFF5E", std::strong_ordering::less},
      {"\U0001F600", "\uFFFD", std::strong_ordering::less},
      {"\U0001F600", "\uE000", std::strong_ordering::less},
      {"x\U0001F600y", "x\uFFFDa", std::strong_ordering::less},
      {"\U0001F600", "\uD7FF", std::strong_ordering::greater},
      {"\U0001F600", "\U0001F601", std::strong_ordering::less},
      {"\U00010400", "\U0001F600", std::strong_ordering::less},
      {"\u00e9", "\u00e8", std::strong_ordering::greater},
      {"\u00e9", "z", std::strong_ordering::greater},
      {"\uE000x", "\uE000", std::strong_ordering::greater},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(name_of(js_compare_strings(c.a, c.b)), name_of(c.order)) << c.a << " vs " << c.b;
    EXPECT_EQ(name_of(js_compare_strings(c.b, c.a)), name_of(0 <=> c.order)) << c.b << " vs " << c.a;
  }
  EXPECT_TRUE(js_less("B", "a"));
  EXPECT_FALSE(js_less("a", "a"));
}

// Random texts drawn from the ranges where byte order and code-unit order part ways,
// checked against a plain comparison of their code units.
TEST(JsCompareStrings, AgreesWithCodeUnitComparisonOnRandomTexts) {
  const char32_t pool[] = {0x61, 0x62, 0x7F, 0xE9, 0x7FF, 0xD7FF, 0xE000, 0xFF5E,
                           0xFFFF, 0x10000, 0x1F600, 0x1F601, 0x10FFFF};
  std::mt19937 random(7);
  std::uniform_int_distribution<std::size_t> pick(0, std::size(pool) - 1);
  std::uniform_int_distribution<int> length(0, 4);
  std::vector<std::string> texts;
  for (int i = 0; i < 400; ++i) {
    std::string text;
    for (int n = length(random); n > 0; --n) append_utf8(text, pool[pick(random)]);
    texts.push_back(text);
  }
  for (const auto& a : texts) {
    for (const auto& b : texts) {
      const int expected = to_utf16(a).compare(to_utf16(b));
      const std::strong_ordering got = js_compare_strings(a, b);
      ASSERT_EQ(name_of(got), name_of(expected <=> 0)) << a << " vs " << b;
    }
  }
}

}  // namespace
}  // namespace ovik_kl::js
