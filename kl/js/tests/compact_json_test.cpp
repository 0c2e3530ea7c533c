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
  std::mt19937_64 random(20250304);
  std::vector<double> values = {std::numeric_limits<double>::min(), std::numeric_limits<double>::denorm_min(),
                                std::numeric_limits<double>::max(), 3.0, 1e300, 4294967296.0};
  for (int i = 0; i < 20000; ++i) {
    const double value = std::bit_cast<double>(random());
    if (std::isfinite(value)) values.push_back(value);
  }
  for (int i = 0; i < 2000; ++i) values.push_back(static_cast<double>(random() % 100000) / 10.0);
  for (const double value : values) {
    const std::string text = compact_number_text(value);
    const auto read = parse_json(text);
    ASSERT_TRUE(read.has_value()) << text;
    ASSERT_EQ(number_kind(*read), NumberKind::floating) << text;
    ASSERT_EQ(std::bit_cast<std::uint64_t>(read->get_double()), std::bit_cast<std::uint64_t>(value)) << text;
  }
}

TEST(CompactJson, WritesMembersInOrderWithoutWhiteSpace) {
  json::object object;
  object["b"] = 1;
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
  EXPECT_EQ(compact_json_text(*value), text);
}

}  // namespace
}  // namespace ovik_kl::js
