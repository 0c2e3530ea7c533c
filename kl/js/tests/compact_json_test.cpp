/*
 * Pins down, byte for byte, the text that the compact and the pretty JSON writers give, and checks
 * that parse_json reads such text back to the same value. Scalars must look alike in both forms,
 * so several tests run one value through both writers. Where a test goes through parse_json, it
 * stops at a failed read before using the result.
 */
#include "kl/js/compact_json.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "kl/js/json.hpp"

namespace ovik_kl::js {
namespace {

TEST(CompactNumber, LaysOutTheShortestDigits) {
  struct Case {
    double value;
    std::string_view text;
  };
  // The rows fix where plain digits give way to an exponent: 1e15 is written out but 1e16 is not,
  // and 0.00001 is plain while 0.000001 becomes 1e-6. A whole number in plain form keeps ".0",
  // which marks it as a float. The literal 9007199254740993.0 is 2^53 + 1, which no double holds;
  // it rounds to 2^53, hence the 2 at the end of its text. NaN and the infinities have no JSON
  // number and become null.
  const std::vector<Case> cases = {
      {7.0, "7.0"},
      {0.0, "0.0"},
      {-0.0, "-0.0"},
      {0.5, "0.5"},
      {-2.5, "-2.5"},
      {0.1, "0.1"},
      {0.1 + 0.2, "0.30000000000000004"},
      {123456.789, "123456.789"},
      {1e15, "1000000000000000.0"},
      {1.5e15, "1500000000000000.0"},
      {9007199254740993.0, "9007199254740992.0"},
      {1e16, "1e16"},
      {1.25e16, "1.25e16"},
      {1e21, "1e21"},
      {1.7976931348623157e308, "1.7976931348623157e308"},
      {0.0001, "0.0001"},
      {0.00001, "0.00001"},
      {0.000012, "0.000012"},
      {0.000001, "1e-6"},
      {1.5e-7, "1.5e-7"},
      {5e-324, "5e-324"},
      {std::numeric_limits<double>::quiet_NaN(), "null"},
      {std::numeric_limits<double>::infinity(), "null"},
      {-std::numeric_limits<double>::infinity(), "null"},
  };
  for (const Case& c : cases) EXPECT_EQ(compact_number_text(c.value), c.text) << c.text;
}

// Whatever the double, its text reads back as a float of the same bits.
TEST(CompactNumber, EveryFiniteDoubleReadsBackAsTheSameFloat) {
  // The fixed seed gives the same values on every run, so a failure can be repeated.
  std::mt19937_64 random(20250304);
  std::vector<double> values = {std::numeric_limits<double>::min(), std::numeric_limits<double>::denorm_min(),
                                std::numeric_limits<double>::max(), 3.0, 1e300, 4294967296.0};
  for (int i = 0; i < 20000; ++i) {
    // Random bits reach every exponent, subnormals included. Patterns with all exponent bits set
    // are infinities or NaN, which are written as null and cannot read back, so they are dropped.
    const double value = std::bit_cast<double>(random());
    if (std::isfinite(value)) values.push_back(value);
  }
  // Random bits hardly ever give short decimals, so tenths from 0.0 to 9999.9 are added, whole
  // numbers among them.
  for (int i = 0; i < 2000; ++i) values.push_back(static_cast<double>(random() % 100000) / 10.0);
  for (const double value : values) {
    const std::string text = compact_number_text(value);
    const auto read = parse_json(text);
    ASSERT_TRUE(read.has_value()) << text;
    // Without its ".0" a value such as 4294967296.0 would read back as an integer; the kind is
    // checked before get_double relies on it.
    ASSERT_EQ(number_kind(*read), NumberKind::floating) << text;
    // Bits are compared because == takes -0.0 and 0.0 for equal.
    ASSERT_EQ(std::bit_cast<std::uint64_t>(read->get_double()), std::bit_cast<std::uint64_t>(value)) << text;
  }
}

TEST(CompactJson, WritesMembersInOrderWithoutWhiteSpace) {
  json::object object;
  object["b"] = 1;
  // The last element is 2^64 - 1, too large for a signed 64-bit integer, so it needs the unsigned
  // kind.
  object["a"] = json::array{json::value(nullptr), true, false, -3, std::uint64_t{18446744073709551615u}};
  object["7"] = 2.0;  // an index key keeps its place, unlike in JSON.stringify
  object["text"] = "q\"\\\n\x1f\xC3\xA9";
  object["empty"] = json::object{};
  object["rate"] = 0.1;
  EXPECT_EQ(compact_json_text(json::value(object)),
            "{\"b\":1,\"a\":[null,true,false,-3,18446744073709551615],\"7\":2.0,"
            "\"text\":\"q\\\"\\\\\\n\\u001f\xC3\xA9\",\"empty\":{},\"rate\":0.1}");
}

TEST(CompactJson, ATextReadsBackToAnEqualValue) {
  const std::string text =
      "{\"id\":\"s1\",\"n\":[0,-1,2.0,0.5,1e16,1.5e-7],\"o\":{\"z\":null,\"a\":[[],{}]},\"s\":\"\\u0000\\b\\t\"}";
  const auto value = parse_json(text);
  ASSERT_TRUE(value.has_value());
  // Texts are compared, so the input must already be in the writer's own form: 2.0 rather than 2,
  // 1e16 rather than 10000000000000000, no white space.
  EXPECT_EQ(compact_json_text(*value), text);
}

// Only what JSON requires is escaped: the short escapes where they exist, \u00xx in
// lower-case hex for the other control bytes, and nothing at or above 0x20 but the
// quotation mark and the backslash.
TEST(CompactJson, EscapesOnlyTheControlBytesTheQuoteAndTheBackslash) {
  struct Case {
    std::string_view text;
    std::string_view written;
  };
  // The zero byte needs an explicit length, since a view made from a plain literal would end
  // before it and test an empty text.
  const std::vector<Case> cases = {
      {std::string_view("\x00", 1), "\"\\u0000\""},
      {"\x01", "\"\\u0001\""},
      {"\x08", "\"\\b\""},
      {"\x09", "\"\\t\""},
      {"\x0a", "\"\\n\""},
      {"\x0b", "\"\\u000b\""},
      {"\x0c", "\"\\f\""},
      {"\x0d", "\"\\r\""},
      {"\x1f", "\"\\u001f\""},
      {"\x7f", "\"\x7f\""},
      {"\"", "\"\\\"\""},
      {"\\", "\"\\\\\""},
      {"/", "\"/\""},
      {"\xC3\xBC", "\"\xC3\xBC\""},                  // ü
      {"\xE2\x80\xA8", "\"\xE2\x80\xA8\""},          // U+2028, which some writers escape
      {"\xF0\x9F\x98\x80", "\"\xF0\x9F\x98\x80\""},  // a character beyond the BMP
  };
  for (const Case& c : cases) {
    EXPECT_EQ(compact_json_text(json::value(json::string(c.text))), c.written) << c.written;
    EXPECT_EQ(pretty_json_text(json::value(json::string(c.text))), c.written) << c.written;
  }
}

TEST(PrettyJson, IndentsTwoSpacesAndKeepsEmptyContainersOnTheirLine) {
  json::object inner;
  inner["c"] = 1;
  json::object object;
  object["a"] = json::array{};
  object["b"] = inner;
  EXPECT_EQ(compact_json_text(json::value(object)), "{\"a\":[],\"b\":{\"c\":1}}");
  EXPECT_EQ(pretty_json_text(json::value(object)), "{\n  \"a\": [],\n  \"b\": {\n    \"c\": 1\n  }\n}");

  json::object empty_members;
  empty_members["a"] = json::array{};
  empty_members["b"] = json::object{};
  EXPECT_EQ(compact_json_text(json::value(empty_members)), "{\"a\":[],\"b\":{}}");
  EXPECT_EQ(pretty_json_text(json::value(empty_members)), "{\n  \"a\": [],\n  \"b\": {}\n}");

  EXPECT_EQ(pretty_json_text(json::value(json::object{})), "{}");
  EXPECT_EQ(pretty_json_text(json::value(json::array{})), "[]");
  EXPECT_EQ(pretty_json_text(json::value(nullptr)), "null");
}

TEST(PrettyJson, NestsArraysOfObjectsAndWritesScalarsAsTheCompactFormDoes) {
  json::object first;
  first["n"] = 2.0;
  first["x"] = std::numeric_limits<double>::quiet_NaN();
  json::array list{json::value(first), json::array{json::value(true), json::value(-1)}, json::value("t\n")};
  json::object object;
  object["list"] = list;
  EXPECT_EQ(pretty_json_text(json::value(object)),
            "{\n"
            "  \"list\": [\n"
            "    {\n"
            "      \"n\": 2.0,\n"
            "      \"x\": null\n"
            "    },\n"
            "    [\n"
            "      true,\n"
            "      -1\n"
            "    ],\n"
            "    \"t\\n\"\n"
            "  ]\n"
            "}");
}

// Deep values keep two spaces a level past the levels whose indent is kept ready.
TEST(PrettyJson, IndentsEveryLevelOfADeepValue) {
  constexpr int kDepth = 40;
  json::value value = 1;
  for (int i = 0; i < kDepth; ++i) value = json::array{std::move(value)};
  std::string expected;
  // Opening bracket i is followed by 2 * (i + 1) spaces, so with 40 levels the 1 stands behind 80
  // spaces; the closing brackets then step down from 78 spaces to none.
  for (int i = 0; i < kDepth; ++i) expected += "[\n" + std::string(2 * (i + 1), ' ');
  expected += "1";
  for (int i = kDepth - 1; i >= 0; --i) expected += "\n" + std::string(2 * i, ' ') + "]";
  EXPECT_EQ(pretty_json_text(value), expected);
}

// Both forms carry the same value: the pretty text reads back to what the compact one
// reads back to, for a value read from a ledger-like text and for a packed copy of it.
TEST(PrettyJson, ReadsBackToTheSameValueAsTheCompactForm) {
  const std::string text =
      "{\"id\":\"s1\",\"n\":[0,-1,2.0,0.5,1e16,1.5e-7],\"o\":{\"z\":null,\"a\":[[],{}]},\"s\":\"\\u0000\\b\\t\\u00e9\"}";
  const auto value = parse_json(text);
  ASSERT_TRUE(value.has_value());
  const auto pretty = parse_json(pretty_json_text(*value));
  ASSERT_TRUE(pretty.has_value());
  EXPECT_EQ(compact_json_text(*pretty), compact_json_text(*value));
}

}  // namespace
}  // namespace ovik_kl::js
