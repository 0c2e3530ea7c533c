#include "kl/js/json.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

namespace ovik_kl::js {
namespace {

// A dump that shows what stringify hides: the number kind (u, i or d with the exact
// double in hex), member order as parsed, and string bytes as they are.
void dump(std::string& out, const json::value& value) {
  switch (value.kind()) {
    case json::kind::null: out += "null"; return;
    case json::kind::bool_: out += value.get_bool() ? "true" : "false"; return;
    case json::kind::uint64:
      out += 'u';
      out += std::to_string(value.get_uint64());
      return;
    case json::kind::int64:
      out += 'i';
      out += std::to_string(value.get_int64());
      return;
    case json::kind::double_: {
      char hex[40];
      std::snprintf(hex, sizeof hex, "d%a", value.get_double());
      out += hex;
      return;
    }
    case json::kind::string:
      out += '\'';
      out += value.get_string();
      out += '\'';
      return;
    case json::kind::array: {
      out += "[";
      for (const auto& element : value.get_array()) {
        if (out.back() != '[') out += ",";
        dump(out, element);
      }
      out += "]";
      return;
    }
    case json::kind::object: {
      out += "{";
      for (const auto& member : value.get_object()) {
        if (out.back() != '{') out += ",";
        out += member.key();
        out += ':';
        dump(out, member.value());
      }
      out += "}";
      return;
    }
  }
}

std::string dump(const json::value& value) {
  std::string out;
  dump(out, value);
  return out;
}

struct ParseCase {
  std::string_view text;
  std::string_view expected;
};

TEST(ParseJson, BuildsTheValueThatJsonParseBuilds) {
  const std::vector<ParseCase> cases = {
      {"1", "u1"},
      {"0", "u0"},
      {"-1", "i-1"},
      {"-0", "d-0x0p+0"},
      {"1.0", "d0x1p+0"},  // the text's kind counts: a fraction makes a double
      {"1e2", "d0x1.9p+6"},
      {"-0.0", "d-0x0p+0"},
      {"18446744073709551615", "u18446744073709551615"},
      {"18446744073709551616", "d0x1p+64"},
      {"-9223372036854775808", "i-9223372036854775808"},
      {"-9223372036854775809", "d-0x1p+63"},
      {"0.1", "d0x1.999999999999ap-4"},
      // Halfway cases that need correct rounding: ties to even, and just above the tie.
      {"9007199254740993.0", "d0x1p+53"},
      {"9007199254740993.000001", "d0x1.0000000000001p+53"},
      {"2.4703282292062328e-324", "d0x0.0000000000001p-1022"},
      {"2.4703282292062327e-324", "d0x0p+0"},
      {"1.7976931348623159e308", "dinf"},
      {"1e400", "dinf"},
      {"-1e400", "d-inf"},
      {"0.0000001e-400", "d0x0p+0"},
      {"-1e-400", "d-0x0p+0"},
      {"1000000000000000000000000e-420", "d0x0p+0"},
      {"\"a\\u00e9\\ud83d\\ude00\\n\\/\"", "'a\xC3\xA9\xF0\x9F\x98\x80\n/'"},
      {"\"\\u0000\"", std::string_view("'\0'", 3)},
      {" \t\r\n[ 1 , true , null ] \n", "[u1,true,null]"},
      {"{\"b\":1,\"a\":2,\"b\":[3]}", "{b:[u3],a:u2}"},  // a repeated key keeps its place
      {"{\"a\\nb\":1,\"x\":{},\"a\\u000ab\":2}", "{a\nb:u2,x:{}}"},
      {"{\"10\":1,\"2\":2}", "{10:u1,2:u2}"},  // the text's order, not the written order
      {"[[],{},\"\",[[\"x\"]]]", "[[],{},'',[['x']]]"},
  };
  for (const auto& c : cases) {
    const auto parsed = parse_json(c.text);
    ASSERT_TRUE(parsed.has_value()) << c.text << ": " << parsed.error();
    EXPECT_EQ(dump(*parsed), c.expected) << c.text;
  }
}

// Boost's own number reader refuses an exponent that, with the places its mantissa
// shifts the point, leaves the int range; JSON.parse reads every one of these.
TEST(ParseJson, ReadsExponentsOfAnyLengthAsJsonParseDoes) {
  const std::string many_digits(400, '7');
  const std::string many_zeros(400, '0');
  const struct {
    std::string text;
    std::string_view expected;
  } cases[] = {
      {"[1e2147483648]", "[dinf]"},
      {"[0e99999999999999999999]", "[d0x0p+0]"},
      {"[1e-99999999999999999999]", "[d0x0p+0]"},
      {"[-1e2147483648]", "[d-inf]"},
      {"[-0e99999999999999999999]", "[d-0x0p+0]"},
      {"[-1e-99999999999999999999]", "[d-0x0p+0]"},
      {"[1e-2147483648]", "[d0x0p+0]"},
      {"[1E+2147483648]", "[dinf]"},
      {"[0.0e-99999999999999999999]", "[d0x0p+0]"},
      {"[1e2147483647, 1e-2147483647, 0.1e2147483647]", "[dinf,d0x0p+0,dinf]"},
      // Mantissa digits past the first nineteen push an exponent near the int limit over it.
      {"[1000000000000000000000000e2147483647]", "[dinf]"},
      {"[0.0000000000000000000000001e-2147483647]", "[d0x0p+0]"},
      {"[12345678901234567890123456789e-2147483647]", "[d0x0p+0]"},
      {"[0.00000000000000000000000000000000000000000000000000000001e2147483700]", "[dinf]"},
      // However long, a run of leading zeros in an exponent adds nothing to it.
      {"[1e0000000000000000000000000000000000002]", "[d0x1.9p+6]"},
      {"[1e-00000000000000000000000000000000000000002]", "[d0x1.47ae147ae147bp-7]"},
      {"[25e-000000000000000000000000000000000000000000000000000000000002147483648]", "[d0x0p+0]"},
      {"[" + many_digits + "e-999999999999999999999999999999]", "[d0x0p+0]"},
      {"[0." + many_zeros + "1e99999999999999999999999]", "[dinf]"},
      {"[" + many_digits + "e-0000000000000000000000000000000000000000000000000000000000000000100]",
       "[d0x1.29512a2ab0624p+996]"},
      // Only numbers change: the same texts inside strings and keys stay as written.
      {R"({"1e99999999999":"2e99999999999","k":[3e99999999999],"q":"\"4e99999999999"})",
       "{1e99999999999:'2e99999999999',k:[dinf],q:'\"4e99999999999'}"},
      {R"({"r":"\\","s":5e99999999999})", "{r:'\\',s:dinf}"},
  };
  for (const auto& c : cases) {
    const auto parsed = parse_json(c.text);
    ASSERT_TRUE(parsed.has_value()) << c.text << ": " << parsed.error();
    EXPECT_EQ(dump(*parsed), c.expected) << c.text;
  }
}

TEST(ParseJson, LongStringsAndKeysWithEscapesSurviveWhole) {
  // Long enough that the parser hands the text over in several pieces.
  std::string body;
  for (int i = 0; i < 3000; ++i) body += "line \"" + std::to_string(i) + "\"\n";
  std::string escaped;
  for (const char c : body) {
    if (c == '"') {
      escaped += "\\\"";
    } else if (c == '\n') {
      escaped += "\\n";
    } else {
      escaped += c;
    }
  }
  const std::string text = "{\"" + escaped + "\":\"" + escaped + "\",\"n\":12345.5}";
  const auto parsed = parse_json_object(text);
  ASSERT_TRUE(parsed.has_value()) << parsed.error();
  ASSERT_EQ(parsed->size(), 2u);
  EXPECT_EQ(parsed->begin()->key(), body);
  EXPECT_EQ(parsed->begin()->value().as_string(), body);
  EXPECT_EQ(parsed->at("n").as_double(), 12345.5);
}

TEST(ParseJson, RefusesTextThatJsonParseRefuses) {
  const std::vector<ParseCase> cases = {
      {"", "incomplete JSON at byte 0"},
      {"   ", "incomplete JSON at byte 3"},
      {"[1,", "incomplete JSON at byte 3"},
      {"[1,]", "syntax error at byte 3"},
      {"1 x", "extra data at byte 2"},
      {"{\"a\":1}{}", "extra data at byte 7"},
      {"01", "extra data at byte 1"},
      {"NaN", "syntax error at byte 0"},
      {"'a'", "syntax error at byte 0"},
      {"[1 2]", "syntax error at byte 3"},
      {"\"tab\there\"", "syntax error at byte 4"},
      {"\xEF\xBB\xBF{}", "syntax error at byte 0"},  // no byte order mark
      {"{\"a\":1,}", "syntax error at byte 7"},
      {"// c\n1", "syntax error at byte 0"},
      // An exponent past any integer type reads as the number it names, so the fault
      // that follows it is the one reported, at its own offset.
      {"[1e2147483648,]", "syntax error at byte 14"},
      {"[1e99999999999999999999 1]", "syntax error at byte 24"},
      // Texts hold Unicode scalar values only: no lone surrogate, no invalid UTF-8.
      {"\"\\ud800\"", "syntax error at byte 7"},
      {"\"\\ud800\\u0041\"", "illegal trailing surrogate at byte 9"},
      {"\"\\udc00\"", "illegal trailing surrogate at byte 7"},
      {"\"\xED\xA0\x80\"", "syntax error at byte 1"},
      {"\"\xC0\x80\"", "syntax error at byte 1"},
      {"\"\xF4\x90\x80\x80\"", "syntax error at byte 1"},
      {"\"ab\xFF\"", "syntax error at byte 3"},
      {"{\"\xC3\"", "syntax error at byte 2"},
  };
  for (const auto& c : cases) {
    const auto parsed = parse_json(c.text);
    ASSERT_FALSE(parsed.has_value()) << c.text << " parsed as " << dump(*parsed);
    EXPECT_EQ(parsed.error(), c.expected) << c.text;
  }
}

TEST(ParseJson, DepthLimitComesFromTheCaller) {
  EXPECT_EQ(dump(*parse_json("[[1]]", 2)), "[[u1]]");
  EXPECT_EQ(parse_json("[[1]]", 1).error(), "too deep at byte 1");
  EXPECT_EQ(parse_json("{\"a\":{\"b\":{}}}", 2).error(), "too deep at byte 10");
}

TEST(ParseJsonObject, RefusesEveryOtherValue) {
  const std::vector<ParseCase> cases = {
      {"[1]", "the JSON text is an array, not an object"},
      {"\"{}\"", "the JSON text is a string, not an object"},
      {"null", "the JSON text is null, not an object"},
      {"1.5", "the JSON text is a number, not an object"},
      {"false", "the JSON text is a boolean, not an object"},
      {"{", "incomplete JSON at byte 1"},
  };
  for (const auto& c : cases) {
    const auto parsed = parse_json_object(c.text);
    ASSERT_FALSE(parsed.has_value()) << c.text;
    EXPECT_EQ(parsed.error(), c.expected) << c.text;
  }
  const auto row = parse_json_object("{\"_schema\":\"x\",\"_version\":1}");
  ASSERT_TRUE(row.has_value());
  EXPECT_EQ(dump(json::value(*row)), "{_schema:'x',_version:u1}");
}

}  // namespace
}  // namespace ovik_kl::js
