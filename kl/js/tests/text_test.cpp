#include "kl/js/text.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "kl/js/ascii_space.hpp"
#include "kl/js/hex_text.hpp"
#include "kl/js/json.hpp"

namespace ovik_kl::js {
namespace {

TEST(JsToString, WritesEveryKindAsEcmaScriptToString) {
  const std::uint64_t two53 = std::uint64_t{1} << 53;
  struct Case {
    json::value value;
    const char* text;
  };
  const Case cases[] = {
      {nullptr, "null"},
      {true, "true"},
      {false, "false"},
      {std::uint64_t{0}, "0"},
      {std::uint64_t{18446744073709551615u}, "18446744073709552000"},
      {two53 - 1, "9007199254740991"},
      {two53 + 1, "9007199254740992"},
      {-static_cast<std::int64_t>(two53 - 1), "-9007199254740991"},
      {-static_cast<std::int64_t>(two53 + 1), "-9007199254740992"},
      {std::int64_t{-42}, "-42"},
      {1e21, "1e+21"},
      {-0.0, "0"},
      {0.5, "0.5"},
      {"0012", "0012"},
      {"", ""},
      {json::array{}, ""},
      {json::array{nullptr}, ""},
      {json::array{nullptr, 1, json::array{2, 3}}, ",1,2,3"},
      {json::array{json::array{}, json::array{json::array{}}}, ","},
      {json::array{json::object{}, true, "a,b", 1.5}, "[object Object],true,a,b,1.5"},
      {json::object{{"a", 1}}, "[object Object]"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(js_to_string(c.value), c.text) << c.value;
  }
}

TEST(JsToString, AppendKeepsWhatTheBufferHeld) {
  std::string out = "x=";
  append_js_to_string(out, json::array{1, nullptr, "y"});
  EXPECT_EQ(out, "x=1,,y");
}

TEST(HexText, TwoLowerCaseDigitsAByteInOrder) {
  const unsigned char bytes[] = {0x00, 0x0A, 0xFF};
  EXPECT_EQ(hex_lower(bytes), "000aff");
  EXPECT_EQ(hex_lower(std::string_view("\x7f\x80", 2)), "7f80");
  EXPECT_EQ(hex_lower(std::string_view{}), "");
}

TEST(JsWhitespace, IsExactlyTheEcmaScriptSet) {
  const char32_t white[] = {0x09,   0x0A,   0x0B,   0x0C,   0x0D,   0x20,   0xA0,
                            0x1680, 0x2000, 0x2005, 0x200A, 0x2028, 0x2029, 0x202F,
                            0x205F, 0x3000, 0xFEFF};
  const char32_t not_white[] = {0x00,   0x08,   0x0E,   0x1F,   0x21,   0x85,   0x180E,
                                0x200B, 0x200C, 0x2027, 0x202A, 0x2060, 0x3001, 0xFEFE,
                                0xFFFD, 0x1F600};
  for (const char32_t c : white) EXPECT_TRUE(is_js_whitespace(c)) << std::hex << static_cast<unsigned>(c);
  for (const char32_t c : not_white) EXPECT_FALSE(is_js_whitespace(c)) << std::hex << static_cast<unsigned>(c);
}

TEST(JsTrim, RemovesWhitespaceAtBothEndsOnly) {
  struct Case {
    std::string_view text;
    std::string_view trimmed;
  };
  const Case cases[] = {
      {"", ""},
      {" \t\n\v\f\r", ""},
      {"  a b  ", "a b"},
      {"\uFEFF\u3000x\u2028\u2029", "x"},
      {"\u00a0\u1680\u2000\u200a\u202f\u205fx y\u205f", "x y"},
      {"\u200Bx\u200B", "\u200Bx\u200B"},
      {"\u0085x\u0085", "\u0085x\u0085"},
      {"\u180Ex\u180E", "\u180Ex\u180E"},
      {"\u00e9", "\u00e9"},
      {" \U0001F600 ", "\U0001F600"},
  };
  for (const auto& c : cases) {
    const std::string_view got = js_trim(c.text);
    EXPECT_EQ(got, c.trimmed) << c.text;
    // A view into the same characters, never a copy.
    if (!got.empty()) {
      EXPECT_GE(got.data(), c.text.data());
      EXPECT_LE(got.data() + got.size(), c.text.data() + c.text.size());
    }
  }
}

// The Unicode White_Space property, not ECMAScript's set: U+0085 goes, U+FEFF stays;
// bytes that form no character are content, so a damaged text is never cut inside them.
TEST(UnicodeTrim, RemovesWhiteSpaceOfThePropertyAtBothEnds) {
  struct Case {
    std::string_view text;
    std::string_view trimmed;
  };
  const Case cases[] = {
      {" \t\n\v\f\r\u0085\u00a0\u1680\u2000\u200a\u2028\u2029\u202f\u205f\u3000x y\u3000 ", "x y"},
      {"\ufeffx\ufeff", "\ufeffx\ufeff"},
      {"\u200bx\u180e", "\u200bx\u180e"},
      {" \xc2 x \xe2\x80 ", "\xc2 x \xe2\x80"},
      {"\u00a0\u2003", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(trim_unicode_white_space(c.text), c.trimmed) << c.text;
  EXPECT_EQ(trim_unicode_white_space_start("\u00a0 x \u00a0"), "x \u00a0");
}

// Each named set trims exactly its bytes, at the ends only; a byte of UTF-8 is never in
// a set, and the answer is a view of the same characters.
TEST(AsciiTrim, EachNamedSetTrimsItsBytesOnly) {
  struct Case {
    std::string_view set;
    std::string_view text;
    std::string_view trimmed;
  };
  const Case cases[] = {
      {kAsciiWhiteSpace, " \t\n\f\ra b\r\f\n\t ", "a b"},
      {kAsciiWhiteSpace, "\va\v", "\va\v"},
      {kAsciiWhiteSpace, "\u00a0a\u0085", "\u00a0a\u0085"},
      {kAsciiWhiteSpace, " \t\f ", ""},
      {kHttpWhiteSpace, " \t\r\na\r\n", "a"},
      {kHttpWhiteSpace, "\fa\f", "\fa\f"},
      {kTabOrSpace, "\t a \t", "a"},
      {kTabOrSpace, "\ra\n", "\ra\n"},
      {kTabOrSpace, "", ""},
  };
  for (const Case& c : cases) {
    const std::string_view got = trim_ascii(c.text, c.set);
    EXPECT_EQ(got, c.trimmed) << c.text;
    if (!got.empty()) {
      EXPECT_EQ(got.data(), c.text.data() + c.text.find(got));
    }
  }
  EXPECT_EQ(trim_ascii_start(" \ta\t ", kTabOrSpace), "a\t ");
  EXPECT_EQ(trim_ascii_end(" \ta\t ", kTabOrSpace), " \ta");
}

TEST(FirstJsWord, StopsAtTheFirstWhitespace) {
  EXPECT_EQ(first_js_word("alpha beta"), "alpha");
  EXPECT_EQ(first_js_word("caf\u00e9\u3000bar"), "caf\u00e9");
  EXPECT_EQ(first_js_word("x\u200By z"), "x\u200By");
  EXPECT_EQ(first_js_word(" leading"), "");
  EXPECT_EQ(first_js_word("single"), "single");
  EXPECT_EQ(first_js_word(""), "");
}

TEST(JsLowerCase, ALongTextMapsAsEachOfItsLines) {
  // Long enough to be mapped in pieces: a final sigma closes every line and a dotted
  // capital I grows into two characters, wherever the pieces are cut.
  std::string text;
  std::string expected;
  while (text.size() < 300000) {
    text += "\u039F\u0394\u039F\u03A3 \u0130ON Ab\n";
    expected += "\u03BF\u03B4\u03BF\u03C2 i\u0307on ab\n";
  }
  text += "\u03A3\u039F\u03A6\u0399\u0391 \u039F\u0394\u039F\u03A3";
  expected += "\u03C3\u03BF\u03C6\u03B9\u03B1 \u03BF\u03B4\u03BF\u03C2";
  EXPECT_EQ(js_to_lower_case(text), expected);
  std::string buffer = "old text";
  assign_js_lower_case(buffer, text);
  EXPECT_EQ(buffer, expected);
}

TEST(LinePieceEnd, EndsJustAfterTheFirstLineBreakAPieceOn) {
  const std::string text = "abc\ndefgh\nij\n\nk";
  struct Case {
    std::size_t begin;
    std::size_t piece;
    std::size_t end;
  };
  const Case cases[] = {
      {0, 2, 4},              // the break at 3 is found from 2
      {0, 3, 4},              // a break right at the piece's end still closes it
      {0, 4, 10},             // past the first break, the next one
      {4, 1, 10},             // from inside the text
      {10, 2, 13},            // a run of breaks: the first one at least a piece on
      {10, 3, 14},
      {10, 4, 15},            // no break a piece on: the end
      {0, text.size(), 15},   // a text no longer than the piece is one piece
      {0, 100, 15},
  };
  for (const Case& c : cases) EXPECT_EQ(line_piece_end(text, c.begin, c.piece), c.end) << c.begin << " " << c.piece;
  // Pieces cut this way from the start cover the text exactly.
  std::string long_text;
  while (long_text.size() < 300000) long_text += "line of forty-odd bytes, give or take\n";
  std::size_t pieces = 0;
  std::string joined;
  for (std::size_t begin = 0; begin < long_text.size(); ++pieces) {
    const std::size_t end = line_piece_end(long_text, begin);
    EXPECT_EQ(long_text[end - 1], '\n');
    joined += long_text.substr(begin, end - begin);
    begin = end;
  }
  EXPECT_EQ(joined, long_text);
  EXPECT_EQ(pieces, 5u);
}

TEST(JsErrorText, IsWhatStringOfAnErrorGives) {
  EXPECT_EQ(js_error_text("handler exploded"), "Error: handler exploded");
}

}  // namespace
}  // namespace ovik_kl::js
