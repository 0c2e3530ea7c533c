/*
 * Checks conversions between doubles, ECMAScript number texts and JSON values, and then the
 * removal of object members without disturbing the others. Tables of fixed inputs pin the layouts
 * and the rounding at the edges of the range, while random doubles are written as text and read
 * back so that the two directions check each other. Two values need their own assertions
 * throughout: NaN compares unequal to itself, and -0.0 compares equal to 0.0. The tests share
 * constants but no mutable state, so they can run in any order.
 */
#include "kl/js/number.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <string>

#include "kl/js/fault.hpp"
#include "kl/js/json.hpp"

namespace ovik_kl::js {
namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
// Equals 2^-1074, the smallest step between doubles. A decimal text at or below half of it rounds
// to zero.
const double kMinSubnormal = std::numeric_limits<double>::denorm_min();

struct NumberText {
  double value;
  const char* text;
};

// Expected texts are what Node's String(x) gives.
TEST(JsNumberToString, MatchesEcmaScriptLayout) {
  // Several rows sit in pairs around a change of layout: 1e20 is written out in full but 1e21
  // takes an exponent, and 1e-6 stays a plain decimal but 1e-7 does not. Digits past the shortest
  // text that identifies the double become zeros, so 2^63 gives 9223372036854776000 and not its
  // exact value.
  const NumberText cases[] = {
      {1.0 / 3, "0.3333333333333333"},
      {9007199254740992.0, "9007199254740992"},
      {1e21, "1e+21"},
      {1e20, "100000000000000000000"},
      {1e-7, "1e-7"},
      {123e-20, "1.23e-18"},
      {-0.0, "0"},
      {0.0, "0"},
      {kMinSubnormal, "5e-324"},
      {1.5e300, "1.5e+300"},
      {-1e-7, "-1e-7"},
      {1e-6, "0.000001"},
      {100, "100"},
      {25, "25"},
      {123.456, "123.456"},
      {-123456.789, "-123456.789"},
      {0.1, "0.1"},
      {0.3 + 0.6, "0.8999999999999999"},
      {0.000001234, "0.000001234"},
      {1.234e-7, "1.234e-7"},
      {5e-7, "5e-7"},
      {1.2345678901234567e20, "123456789012345670000"},
      {1.2345678901234567e21, "1.2345678901234568e+21"},
      {999999999999999900000.0, "999999999999999900000"},
      {1e301, "1e+301"},
      {9223372036854775808.0, "9223372036854776000"},
      {-9007199254740994.0, "-9007199254740994"},
      {std::numeric_limits<double>::max(), "1.7976931348623157e+308"},
      {std::numeric_limits<double>::min(), "2.2250738585072014e-308"},
      {std::numeric_limits<double>::min() * 1.5, "3.337610787760802e-308"},
      {kNaN, "NaN"},
      {kInf, "Infinity"},
      {-kInf, "-Infinity"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(js_number_to_string(c.value), c.text) << c.text;
  }
}

// Covers an exponent layout and a plain integer, each appended behind existing characters, so a
// layout that positions its point or sign from the start of the buffer would show up here.
TEST(JsNumberToString, AppendKeepsWhatTheBufferHeld) {
  std::string out = "[";
  append_js_number(out, -1.5e-9);
  out.push_back(',');
  append_js_number(out, 42);
  EXPECT_EQ(out, "[-1.5e-9,42");
}

// The text must read back as the same double over the whole range of bit patterns:
// this catches misplaced points, lost digits and wrong exponents in every layout.
TEST(JsNumberToString, ReadsBackExactlyForRandomDoubles) {
  // The fixed seed makes a failing value come up again on the next run.
  std::mt19937_64 random(20240611);
  for (int i = 0; i < 200000; ++i) {
    const double d = std::bit_cast<double>(random());
    // An exponent field of all ones means infinity or NaN. About one draw in 2048 has it and is
    // skipped, because NaN has no single bit pattern to return to.
    if (!std::isfinite(d)) continue;
    const std::string text = js_number_to_string(d);
    const double back = js_string_to_number(text);
    // Bits are compared so that a lost sign of zero would count as a difference. The one accepted
    // loss is -0.0, which is written as "0" and therefore reads back as positive zero.
    ASSERT_EQ(std::bit_cast<std::uint64_t>(back), std::bit_cast<std::uint64_t>(d == 0 ? 0.0 : d))
        << text;
  }
}

struct TextNumber {
  const char* text;
  double value;
};

TEST(JsStringToNumber, ReadsEcmaScriptNumberTexts) {
  // The rows around 2.47e-324 straddle half of the smallest subnormal: the text ending in 28 is
  // just above it and rounds up, the one ending in 27 is just below and gives zero. For the radix
  // rows, doubles near 2^64 are 4096 apart, so 2^64 + 2048 is a tie that falls to 2^64, while 2^64
  // + 6144 is a tie that rises to 2^64 + 8192.
  const TextNumber cases[] = {
      {"0b101", 5},
      {"0o17", 15},
      {"0xFF", 255},
      {"0xff", 255},
      {"0X1f", 31},
      {"0B11", 3},
      {"0O7", 7},
      {" 12 ", 12},
      {" \n\r\v\f 42 \u2028", 42},
      {"\u00a012\u00a0", 12},
      {".5", 0.5},
      {"+.5", 0.5},
      {"5.", 5},
      {"1.", 1},
      {"1e3", 1000},
      {"1E+2", 100},
      {"00012", 12},
      {"\t\u3000\uFEFF", 0},
      {"", 0},
      {"Infinity", kInf},
      {"+Infinity", kInf},
      {"-Infinity", -kInf},
      {"-0", -0.0},
      {" -0.0e5 ", -0.0},
      {"-1e-400", -0.0},
      {"-.5", -0.5},
      {"9007199254740993", 9007199254740992.0},
      {"4e-320", 4e-320},
      {"1e0000000000000000000000000001", 10},
      // Subnormal results and the rounding at the bottom of the range.
      {"5e-324", kMinSubnormal},
      {"3e-324", kMinSubnormal},
      {"2.4703282292062328e-324", kMinSubnormal},
      {"2e-324", 0},
      {"2.4703282292062327e-324", 0},
      {"1.0e-323", 2 * kMinSubnormal},
      // Beyond the range: infinity above, zero below, whatever the exponent's length.
      {"1.7976931348623158e308", std::numeric_limits<double>::max()},
      {"1.7976931348623159e308", kInf},
      {"1e400", kInf},
      {"-1e400", -kInf},
      {"1e99999999999999999999", kInf},
      {"9e999999999999999999999999999999999999999", kInf},
      {"9e-999999999999999999999999999999999999999", 0},
      {"0.00000000000000000000000000000001e99999999999999999999", kInf},
      {"1e-400", 0},
      {"1e-99999999999999999999", 0},
      {"100000000000000000000000000000000000e-99999999999999999999", 0},
      {"0e99999999999999999999", 0},
      {"0.0e-99999999999999999999", 0},
      // Radix integers: 128 bits convert with one rounding, ties to even.
      {"0x10000000000000800", 18446744073709551616.0},
      {"0x10000000000001800", 18446744073709559808.0},
      {"0xffffffffffffffffffffffffffffffff", 340282366920938463463374607431768211456.0},
      {"0b111111111111111111111111111111111111111111111111111111", 18014398509481984.0},
      // Longer ones accumulate digit by digit: 2^128 + 2^75 + 1 loses the 2^75 half
      // step at 2^124 + 2^71 and ends at 2^128.
      {"0x100000000000008000000000000000001", 340282366920938463463374607431768211456.0},
  };
  for (const auto& c : cases) {
    const double got = js_string_to_number(c.text);
    EXPECT_EQ(got, c.value) << '"' << c.text << '"';
    // Equality accepts either zero, so this line is what tells "-0" and "-1e-400" from their
    // positive forms.
    EXPECT_EQ(std::signbit(got), std::signbit(c.value)) << '"' << c.text << '"';
  }
}

TEST(JsStringToNumber, RefusesWhatIsNoNumber) {
  const char* cases[] = {
      "0x1G", "-0x10", "+0x10", "0x", "0b", "0o", "0b2", "0o8", "0x1.5", "0x 1",
      "1_000", "1,5", "Inf", "infinity", "INFINITY", "+-1", "--1", "+", "-", ".",
      "1e", "1e+", "e5", ".e5", "1..2", "1.2.3", "1e5.5", "12a", "NaN", "\u00851",
      "\u20851", "12\u180e", "\u200b12", "1 2", "\uFF11",
  };
  for (const char* text : cases) {
    EXPECT_TRUE(std::isnan(js_string_to_number(text))) << '"' << text << '"';
  }
}

TEST(JsToNumber, CoercesEveryKindOfValue) {
  // A missing value, passed as a null pointer, becomes NaN like undefined, whereas a JSON null
  // that is present becomes 0.
  EXPECT_TRUE(std::isnan(js_to_number(nullptr)));
  const json::value null_value = nullptr;
  EXPECT_EQ(js_to_number(&null_value), 0);

  // Arrays convert through their joined text, as in ECMAScript: an empty array and one holding
  // null both give "" and so 0, and a nested array holding 3 gives "3".
  const json::array values = {true,  false, std::uint64_t{18446744073709551615u}, -7, 2.5, " 0x10 ",
                              "",    "x",   json::array{},   json::array{"  7 "}, json::array{nullptr},
                              json::array{json::array{3}}};
  // Paired with the values by position. The loop takes its bound from the other list, so an entry
  // added there needs one here or the read runs past the end.
  const double expected[] = {1, 0, 18446744073709551616.0, -7, 2.5, 16, 0, kNaN, 0, 7, 0, 3};
  for (std::size_t i = 0; i < values.size(); ++i) {
    const double got = js_to_number(&values[i]);
    if (std::isnan(expected[i])) {
      EXPECT_TRUE(std::isnan(got)) << i;
    } else {
      EXPECT_EQ(got, expected[i]) << i;
    }
  }
  const json::value two = json::array{1, 2};
  // Two elements join to "1,2", which is no number text.
  EXPECT_TRUE(std::isnan(js_to_number(&two)));
  const json::value object = json::object{{"a", 1}};
  EXPECT_TRUE(std::isnan(js_to_number(&object)));
}

TEST(JsNumberToJson, GivesTheValueJsonStringifyWouldSee) {
  // This is 2^53 - 1. Whole numbers up to this magnitude become JSON integers, and from 2^53 on
  // they stay doubles.
  const double max_safe = 9007199254740991.0;
  EXPECT_TRUE(js_number_to_json(kNaN).is_null());
  EXPECT_TRUE(js_number_to_json(kInf).is_null());
  EXPECT_TRUE(js_number_to_json(-kInf).is_null());
  // The sign of zero is dropped and the result is the unsigned kind, just as for any other
  // non-negative whole number.
  EXPECT_EQ(js_number_to_json(-0.0), json::value(std::uint64_t{0}));
  EXPECT_TRUE(js_number_to_json(-0.0).is_uint64());
  EXPECT_EQ(js_number_to_json(3), json::value(std::uint64_t{3}));
  EXPECT_TRUE(js_number_to_json(3).is_uint64());
  EXPECT_TRUE(js_number_to_json(-3).is_int64());
  EXPECT_EQ(js_number_to_json(-3).get_int64(), -3);
  EXPECT_EQ(js_number_to_json(max_safe).get_uint64(), 9007199254740991u);
  EXPECT_EQ(js_number_to_json(-max_safe).get_int64(), -9007199254740991);
  EXPECT_TRUE(js_number_to_json(max_safe + 1).is_double());
  EXPECT_TRUE(js_number_to_json(-max_safe - 1).is_double());
  EXPECT_EQ(js_number_to_json(2.5).get_double(), 2.5);
}

TEST(JsonNumbers, KindsAndDoubles) {
  // The kind follows the sign of the value, not the integer type that stores it: a signed 5 and an
  // unsigned 5 agree. A double is floating even when it is whole.
  EXPECT_EQ(number_kind(json::value(std::uint64_t{5})), NumberKind::non_negative);
  EXPECT_EQ(number_kind(json::value(std::int64_t{5})), NumberKind::non_negative);
  EXPECT_EQ(number_kind(json::value(std::int64_t{0})), NumberKind::non_negative);
  EXPECT_EQ(number_kind(json::value(std::int64_t{-1})), NumberKind::negative);
  EXPECT_EQ(number_kind(json::value(1.0)), NumberKind::floating);
  EXPECT_THROW(number_kind(json::value("1")), InternalFault);

  // Beyond 2^53 an integer becomes the nearest double, ties to the even one.
  const std::uint64_t two53 = std::uint64_t{1} << 53;
  // 2^53 + 1 lies midway between two doubles and falls to 2^53, while 2^53 + 3 is midway between
  // 2^53 + 2 and 2^53 + 4 and rises to the latter.
  EXPECT_EQ(number_as_double(json::value(two53 + 1)), 9007199254740992.0);
  EXPECT_EQ(number_as_double(json::value(two53 + 3)), 9007199254740996.0);
  EXPECT_EQ(number_as_double(json::value(std::uint64_t{18446744073709551615u})),
            18446744073709551616.0);
  // The cast comes before the minus, since negating the unsigned value would wrap around.
  EXPECT_EQ(number_as_double(json::value(-static_cast<std::int64_t>(two53 + 1))),
            -9007199254740992.0);
  EXPECT_EQ(number_as_double(json::value(-static_cast<std::int64_t>(two53 + 3))),
            -9007199254740996.0);
  // The magnitude 2^63 does not fit a signed 64-bit integer, so a conversion that negates first
  // would overflow here.
  EXPECT_EQ(number_as_double(json::value(std::numeric_limits<std::int64_t>::min())),
            -9223372036854775808.0);
  EXPECT_EQ(number_as_double(json::value(0.25)), 0.25);
  EXPECT_THROW(number_as_double(json::value(nullptr)), InternalFault);

  EXPECT_EQ(as_non_negative_integer(json::value(std::uint64_t{18446744073709551615u})),
            18446744073709551615u);
  EXPECT_EQ(as_non_negative_integer(json::value(std::int64_t{7})), 7u);
  // Anything but a non-negative integer gives an empty result, and even a string does not throw,
  // unlike in the two functions above.
  EXPECT_EQ(as_non_negative_integer(json::value(std::int64_t{-7})), std::nullopt);
  EXPECT_EQ(as_non_negative_integer(json::value(7.0)), std::nullopt);
  EXPECT_EQ(as_non_negative_integer(json::value("7")), std::nullopt);
}

// Lists the keys in iteration order with a space after each, including the last, which is why the
// expected text is built with a trailing space too.
std::string keys_of(const json::object& object) {
  std::string keys;
  for (const auto& member : object) {
    keys.append(member.key());
    keys.push_back(' ');
  }
  return keys;
}

TEST(StableErase, KeepsTheOrderAndTheLookupOfTheRest) {
  // Small objects are scanned linearly and large ones hashed; both must stay findable.
  for (const int size : {4, 40}) {
    json::object object;
    std::string expected;
    for (int i = 0; i < size; ++i) {
      object.emplace("k" + std::to_string(i), i);
      // Leaves out the three keys erased below. With size 4 only "k2 " remains; with size 40 it is
      // k2 to k38.
      if (i != 1 && i != size - 1 && i != 0) expected += "k" + std::to_string(i) + " ";
    }
    // Erases from the middle, then an absent key, which must change nothing, then the last member
    // and finally the first, so the positions of the rest shift more than once.
    stable_erase(object, "k1");
    stable_erase(object, "missing");
    stable_erase(object, "k" + std::to_string(size - 1));
    stable_erase(object, "k0");
    EXPECT_EQ(keys_of(object), expected);
    for (int i = 2; i < size - 1; ++i) {
      // Order alone does not prove that lookup works: after the shifts each key must still lead to
      // its own value.
      const json::value* v = object.if_contains("k" + std::to_string(i));
      ASSERT_NE(v, nullptr) << i;
      EXPECT_EQ(*v, json::value(i));
    }
    EXPECT_EQ(object.if_contains("k1"), nullptr);
  }
}

}  // namespace
}  // namespace ovik_kl::js
