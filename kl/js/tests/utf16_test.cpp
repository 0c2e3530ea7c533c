/*
 * Tests the conversions between UTF-8 and UTF-16 and the string operations that count, cut and
 * order text by UTF-16 code units. Most tests run a table of inputs with known answers. Others
 * walk a range of code points, or slide a character along a run of ASCII, to reach the borders
 * where the handling changes. Some use one conversion as the yardstick for another: lengths and
 * ordering are checked against the result of to_utf16.
 */
#include "kl/js/utf16.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <compare>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

namespace ovik_kl::js {
namespace {

// Turns an ordering into a word, so that a failed expectation prints "less" or "greater" rather
// than raw bytes.
const char* name_of(std::strong_ordering o) {
  if (o < 0) return "less";
  if (o > 0) return "greater";
  return "equal";
}

TEST(Utf8, DecodesAndEncodesEveryLength) {
  // Both sides of each change in encoded length are here (7F/80, 7FF/800, FFFF/10000), as are the
  // neighbours of the surrogate gap, D7FF and E000.
  const char32_t scalars[] = {0x00, 0x41, 0x7F, 0x80, 0xE9, 0x7FF, 0x800, 0xD7FF,
                              0xE000, 0xFEFF, 0xFFFF, 0x10000, 0x1F600, 0x10FFFF};
  std::string text;
  for (const char32_t c : scalars) append_utf8(text, c);
  // The length 3 is given because the text begins with a NUL, at which a plain C string would end.
  EXPECT_EQ(text, std::string("\0A\x7F", 3) +
                      "\u0080\u00e9\u07ff\u0800\ud7ff\ue000\ufeff\uffff\U00010000\U0001F600\U0010FFFF");
  // Each decode moves pos past the character it read, so the loop reads back to back and must
  // finish exactly at the end, after 36 bytes.
  std::size_t pos = 0;
  for (const char32_t c : scalars) EXPECT_EQ(decode_utf8(text, pos), c);
  EXPECT_EQ(pos, text.size());
}

constexpr std::string_view kFffd = "\uFFFD";

std::string replacements(std::size_t count) {
  std::string out;
  for (std::size_t i = 0; i < count; ++i) out.append(kFffd);
  return out;
}

TEST(Utf8, RepairReplacesEachMaximalSubpartAsTheWhatwgDecoderDoes) {
  struct Case {
    std::string bytes;
    std::string text;
  };
  // In the first row F1 80 80, E1 80 and C2 are each the start of a character that breaks off, so
  // each group gives one U+FFFD. F0 8F BF BF gives four, because 8F may not follow F0 and no byte
  // can join another.
  const Case cases[] = {
      // The worked example of the Unicode Standard (U+FFFD per maximal subpart).
      {"\x61\xF1\x80\x80\xE1\x80\xC2\x62\x80\x63\x80\xBF\x64", "a\uFFFD\uFFFD\uFFFDb\uFFFDc\uFFFD\uFFFDd"},
      {"\xFF", "\uFFFD"},
      {"t\xED\xA0\x80t", "t\uFFFD\uFFFD\uFFFDt"},  // an encoded surrogate: the lead alone is a subpart
      {"\xC0\x80", "\uFFFD\uFFFD"},                   // overlong NUL
      {"\xE0\x80\xAF", "\uFFFD\uFFFD\uFFFD"},
      {"\xF0\x8F\xBF\xBF", "\uFFFD\uFFFD\uFFFD\uFFFD"},
      {"\xF4\x90\x80\x80", "\uFFFD\uFFFD\uFFFD\uFFFD"},  // past U+10FFFF
      {"\xF5\x80\x80\x80", "\uFFFD\uFFFD\uFFFD\uFFFD"},
      {"\xF0\x9F\x98", "\uFFFD"},                        // a cut emoji at the end
      {"\xF0\x9F\x98 ", "\uFFFD "},
      {"\xE2\x82(", "\uFFFD("},
      {"\xC3\xC3\xA9", "\uFFFD\u00E9"},
      {"\x80\x80", "\uFFFD\uFFFD"},
      {std::string("a\0b", 3), std::string("a\0b", 3)},
      {"ghijklmnopqrstuvw\xFFghijklmnopqrstuvw", "ghijklmnopqrstuvw\uFFFDghijklmnopqrstuvw"},
      {"\u00E9\u20AC\U0001F600\uFFFD\U0010FFFF", "\u00E9\u20AC\U0001F600\uFFFD\U0010FFFF"},
      {"", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(to_valid_utf8(c.bytes), c.text) << c.text;
    // Text is valid exactly when repair leaves it unchanged, even if it already holds U+FFFD. The
    // in-place form must report whether it changed anything.
    EXPECT_EQ(is_valid_utf8(c.bytes), c.bytes == c.text) << c.text;
    std::string in_place = c.bytes;
    EXPECT_EQ(make_valid_utf8(in_place), c.bytes != c.text) << c.text;
    EXPECT_EQ(in_place, c.text);
  }
  // A stray byte and a well-formed character at every place across and after the
  // sixteen- and eight-byte blocks the ASCII runs are skipped in.
  for (std::size_t at = 0; at < 42; ++at) {
    // At 41 the prefix spans two sixteen-byte blocks, one eight-byte block and one byte more. The
    // tail varies from 0 to 18 bytes, so the scan also resumes with less and with more than a
    // block left.
    const std::string before(at, 'a');
    const std::string after(at % 19, 'b');
    EXPECT_EQ(to_valid_utf8(before + "\xFF" + after), before + "\uFFFD" + after) << at;
    EXPECT_TRUE(is_valid_utf8(before + "\u20AC" + after)) << at;
  }
}

TEST(Utf8, EveryScalarIsValidAndEveryOtherFormIsReplacedWhole) {
  for (char32_t c = 0; c <= 0x10FFFF; ++c) {
    // Surrogates are not scalar values; they are tested below as malformed input.
    if (c >= 0xD800 && c <= 0xDFFF) continue;
    std::string text;
    append_utf8(text, c);
    ASSERT_TRUE(is_valid_utf8(text)) << static_cast<std::uint32_t>(c);
    // Cut before its last byte, a character is one subpart.
    if (text.size() > 1) {
      // For example, U+20AC is E2 82 AC, and E2 82 alone becomes a single U+FFFD.
      ASSERT_EQ(to_valid_utf8(text.substr(0, text.size() - 1)), kFffd);
    }
  }
  // Forms that no scalar has: each byte stands alone.
  auto three = [](char32_t c) {
    // Fills the three-byte pattern without any range check, so it can spell surrogates (U+D800 as
    // ED A0 80) and overlong forms (U+0041 as E0 81 81).
    return std::string{static_cast<char>(0xE0 | (c >> 12)), static_cast<char>(0x80 | ((c >> 6) & 0x3F)),
                       static_cast<char>(0x80 | (c & 0x3F))};
  };
  // The same for four bytes, whose pattern holds 21 bits; this is why the last range stops at
  // 0x200000.
  auto four = [](char32_t c) {
    return std::string{static_cast<char>(0xF0 | (c >> 18)), static_cast<char>(0x80 | ((c >> 12) & 0x3F)),
                       static_cast<char>(0x80 | ((c >> 6) & 0x3F)), static_cast<char>(0x80 | (c & 0x3F))};
  };
  // After ED a second byte of A0 or more is not allowed, so the lead stands alone and the two
  // continuation bytes are stray: three replacements.
  for (char32_t c = 0xD800; c <= 0xDFFF; ++c) ASSERT_EQ(to_valid_utf8(three(c)), replacements(3));
  for (char32_t c = 0; c < 0x800; ++c) ASSERT_EQ(to_valid_utf8(three(c)), replacements(3));
  for (char32_t c = 0; c < 0x10000; c += 7) ASSERT_EQ(to_valid_utf8(four(c)), replacements(4));
  // U+110000 comes out as F4 90 80 80, just past the last permitted F4 8F. The steps of 5 and 7
  // sample the large ranges.
  for (char32_t c = 0x110000; c < 0x200000; c += 5) ASSERT_EQ(to_valid_utf8(four(c)), replacements(4));
  for (char32_t c = 0; c < 0x80; ++c) {
    // Values below 0x80 give only the leads C0 and C1, which never begin a well-formed character.
    const std::string two{static_cast<char>(0xC0 | (c >> 6)), static_cast<char>(0x80 | (c & 0x3F))};
    ASSERT_EQ(to_valid_utf8(two), replacements(2));
  }
}

TEST(Utf8, APrefixEndsOnACharacterBoundary) {
  const std::string text = "ab\u00E9\U0001F600";  // 2 + 2 + 4 bytes
  EXPECT_EQ(utf8_prefix(text, 100), text);
  EXPECT_EQ(utf8_prefix(text, 8), text);
  // The emoji fills bytes 4 to 7, so a limit of 7 drops it whole; likewise a limit of 3 would
  // split the é at bytes 2 and 3.
  EXPECT_EQ(utf8_prefix(text, 7), "ab\u00E9");
  EXPECT_EQ(utf8_prefix(text, 4), "ab\u00E9");
  EXPECT_EQ(utf8_prefix(text, 3), "ab");
  EXPECT_EQ(utf8_prefix(text, 0), "");
}

TEST(Utf16, LengthCountsCodeUnits) {
  EXPECT_EQ(utf16_length(""), 0u);
  EXPECT_EQ(utf16_length("abc"), 3u);
  EXPECT_EQ(utf16_length("\u00e9\u20ac"), 2u);
  EXPECT_EQ(utf16_length("a\U0001F600b"), 4u);
  EXPECT_EQ(to_utf16("a\u00e9\U0001F600\uFFFD"), u"a\u00e9\U0001F600\uFFFD");
  // Longer texts, counted sixteen and eight bytes at a time where they are ASCII:
  // characters of two, three and four bytes at every place across a block's edge.
  for (std::size_t lead = 0; lead < 42; ++lead) {
    for (const std::string wide : {"\u00e9", "\u20ac", "\U0001F600"}) {
      // The sixteen digits put a full ASCII block after the first wide character, so counting must
      // pick up again at a shifted offset.
      const std::string text = std::string(lead, 'a') + wide + "0123456789abcdef" + wide + "xyz";
      EXPECT_EQ(utf16_length(text), to_utf16(text).size()) << lead << " " << text;
    }
  }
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
  // Offsets are in code units: 1..2 takes only D83D, half of the pair, and gives U+FFFD. An end
  // past the text is clamped, and a begin at or after the end gives an empty slice.
  const Case cases[] = {
      {0, 4, "a\U0001F600b"}, {0, 100, "a\U0001F600b"}, {1, 3, "\U0001F600"},
      {0, 2, "a\uFFFD"},      {2, 4, "\uFFFDb"},         {1, 2, "\uFFFD"},
      {2, 3, "\uFFFD"},       {3, 4, "b"},               {2, 2, ""},
      {3, 1, ""},             {4, 9, ""},                {100, 200, ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(utf16_slice(text, c.begin, c.end), c.slice) << c.begin << ".." << c.end;
  }
  // Units 1 and 2 are DE00 and D83D, a low before a high, so they form no pair and each is
  // replaced.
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
    // Comparing 0 with an ordering reverses it, so swapped arguments must give the mirrored
    // answer.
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
  // A fixed seed gives the same texts on each run, so a failure can be repeated.
  std::mt19937 random(7);
  std::uniform_int_distribution<std::size_t> pick(0, std::size(pool) - 1);
  // Short texts from a small pool make empty, equal and prefix pairs common among the 160,000
  // compared.
  std::uniform_int_distribution<int> length(0, 4);
  std::vector<std::string> texts;
  for (int i = 0; i < 400; ++i) {
    std::string text;
    for (int n = length(random); n > 0; --n) append_utf8(text, pool[pick(random)]);
    texts.push_back(text);
  }
  for (const auto& a : texts) {
    for (const auto& b : texts) {
      // Only the sign of this result matters; comparing it with 0 below turns it into an ordering.
      const int expected = to_utf16(a).compare(to_utf16(b));
      const std::strong_ordering got = js_compare_strings(a, b);
      ASSERT_EQ(name_of(got), name_of(expected <=> 0)) << a << " vs " << b;
    }
  }
}

}  // namespace
}  // namespace ovik_kl::js
