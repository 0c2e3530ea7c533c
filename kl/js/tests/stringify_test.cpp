#include "kl/js/stringify.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

namespace ovik_kl::js {
namespace {

using namespace std::string_literals;

TEST(ArrayIndexOfKey, AcceptsOnlyCanonicalIndexes) {
  struct Case {
    std::string_view key;
    std::optional<std::uint32_t> index;
  };
  const std::vector<Case> cases = {
      {"0", 0u},          {"7", 7u},
      {"10", 10u},        {"4294967294", 4294967294u},
      {"4294967295", {}}, {"9999999999", {}},
      {"10000000000", {}}, {"00", {}},
      {"01", {}},         {"-1", {}},
      {"+1", {}},         {"1.0", {}},
      {" 1", {}},         {"1 ", {}},
      {"", {}},           {"1e3", {}},
      {"\xD9\xA1", {}},  // ARABIC-INDIC DIGIT ONE is no ASCII digit
  };
  for (const auto& c : cases) EXPECT_EQ(array_index_of_key(c.key), c.index) << "key '" << c.key << "'";
}

TEST(JsStringifyObject, WritesIndexKeysFirstInNumericOrderAtEveryLevel) {
  json::object inner;
  inner["1"] = 1;
  inner["0"] = 0;
  json::object row;
  row["b"] = 1;
  row["a"] = json::array{inner, json::object{{"z", 1}, {"y", 2}}};
  row["10"] = 10;
  row["2"] = 2;
  for (const char* key : {"01", "00", "-1", "+1", "1.0", " 1", "", "4294967295", "4294967294", "0"}) {
    row[key] = key;
  }
  std::string out = "prefix:";
  js_stringify_object(out, row);
  EXPECT_EQ(out,
            "prefix:{\"0\":\"0\",\"2\":2,\"10\":10,\"4294967294\":\"4294967294\","
            "\"b\":1,\"a\":[{\"0\":0,\"1\":1},{\"z\":1,\"y\":2}],"
            "\"01\":\"01\",\"00\":\"00\",\"-1\":\"-1\",\"+1\":\"+1\",\"1.0\":\"1.0\",\" 1\":\" 1\",\"\":\"\","
            "\"4294967295\":\"4294967295\"}");
  // The object keeps its insertion order; only the text is reordered.
  EXPECT_EQ(row.begin()->key(), "b");
}

TEST(JsStringifyObject, SortsManyIndexKeys) {
  // Index keys i * 7 inserted from 693 down to 0, each followed by a name key k<i>.
  json::object object;
  std::string names;
  for (int i = 99; i >= 0; --i) {
    object[std::to_string(i * 7)] = i;
    std::string name = std::to_string(i);
    name.insert(name.begin(), 'k');
    object[name] = true;
    names.append(",\"").append(name).append("\":true");
  }
  std::string expected;
  for (int i = 0; i < 100; ++i) expected.append(",\"").append(std::to_string(i * 7)).append("\":").append(std::to_string(i));
  expected += names;
  expected.front() = '{';
  expected += '}';
  EXPECT_EQ(js_stringify(object), expected);
}

TEST(JsStringifyValue, WritesNumbersByKind) {
  constexpr double kInf = std::numeric_limits<double>::infinity();
  struct Case {
    json::value value;
    std::string_view text;
  };
  const std::vector<Case> cases = {
      {json::value(std::uint64_t{0}), "0"},
      {json::value(std::int64_t{7}), "7"},  // a signed holder of a non-negative value
      {json::value(std::uint64_t{9007199254740991}), "9007199254740991"},
      {json::value(std::uint64_t{9007199254740993}), "9007199254740992"},  // ties to even
      {json::value(std::uint64_t{9007199254740995}), "9007199254740996"},
      {json::value(std::numeric_limits<std::uint64_t>::max()), "18446744073709552000"},
      {json::value(std::int64_t{-9007199254740991}), "-9007199254740991"},
      {json::value(std::int64_t{-9007199254740993}), "-9007199254740992"},
      {json::value(std::numeric_limits<std::int64_t>::min()), "-9223372036854776000"},
      {json::value(-0.0), "0"},
      {json::value(1.0), "1"},
      {json::value(0.1), "0.1"},
      {json::value(1e21), "1e+21"},
      {json::value(1e20), "100000000000000000000"},
      {json::value(-1e-7), "-1e-7"},
      {json::value(5e-324), "5e-324"},
      {json::array{std::nan(""), kInf, -kInf, 1.5}, "[null,null,null,1.5]"},
      {json::object{{"x", kInf}}, "{\"x\":null}"},
  };
  for (const auto& c : cases) EXPECT_EQ(js_stringify(c.value), c.text);
}

TEST(JsStringifyValue, WritesLiteralsAndEmptyContainers) {
  EXPECT_EQ(js_stringify(json::array{nullptr, true, false, json::array{}, json::object{}, ""}),
            "[null,true,false,[],{},\"\"]");
}

TEST(JsQuoteString, EscapesOnlyWhatJsonStringifyEscapes) {
  std::string every_control;
  for (int c = 0; c < 0x20; ++c) every_control.push_back(static_cast<char>(c));
  std::string out;
  js_quote_string(out, every_control);
  EXPECT_EQ(out,
            "\"\\u0000\\u0001\\u0002\\u0003\\u0004\\u0005\\u0006\\u0007\\b\\t\\n\\u000b\\f\\r\\u000e\\u000f"
            "\\u0010\\u0011\\u0012\\u0013\\u0014\\u0015\\u0016\\u0017\\u0018\\u0019\\u001a\\u001b\\u001c"
            "\\u001d\\u001e\\u001f\"");

  // Copied raw: the solidus, DEL, U+2028, U+2029, é and an astral character.
  const std::string raw = "a/b\x7F\xE2\x80\xA8\xE2\x80\xA9\xC3\xA9\xF0\x9F\x98\x80 ~";
  out.clear();
  js_quote_string(out, raw);
  EXPECT_EQ(out, "\"" + raw + "\"");

  out.clear();
  js_quote_string(out, "say \"hi\" \\ bye");
  EXPECT_EQ(out, R"("say \"hi\" \\ bye")");
}

TEST(JsQuoteString, QuotesATextTakenFromTheBufferItself) {
  for (const std::size_t length : {3u, 5000u}) {
    std::string out(length, 'q');
    out[1] = '"';
    const std::string before = out;
    js_quote_string(out, out);
    std::string expected = before;
    expected.append("\"q\\\"").append(length - 2, 'q').append("\"");
    EXPECT_EQ(out, expected) << length;
  }
}

TEST(JsQuoteString, FindsEscapesAtEveryPositionOfLongRuns) {
  // Escapes at the edges and in the middle of the 16-byte blocks the scanner reads.
  for (std::size_t length : {1u, 15u, 16u, 17u, 31u, 32u, 33u, 100u}) {
    for (std::size_t at = 0; at < length; ++at) {
      for (char special : {'"', '\\', '\x01', '\x1f', '\n'}) {
        std::string text(length, 'x');
        text[at] = special;
        text += "\xC3\xA9";
        std::string expected = "\"";
        for (const char c : text) {
          switch (c) {
            case '"': expected += "\\\""; break;
            case '\\': expected += "\\\\"; break;
            case '\x01': expected += "\\u0001"; break;
            case '\x1f': expected += "\\u001f"; break;
            case '\n': expected += "\\n"; break;
            default: expected += c;
          }
        }
        expected += "\"";
        std::string out;
        js_quote_string(out, text);
        ASSERT_EQ(out, expected) << "length " << length << " at " << at;
      }
    }
  }
}

}  // namespace
}  // namespace ovik_kl::js
