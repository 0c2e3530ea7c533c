#include "kl/js/stringify.hpp"

#include <gtest/gtest.h>

#include <array>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "kl/js/json.hpp"
#include "kl/js/number.hpp"
#include "kl/js/tests/support/heap_blocks.hpp"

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

TEST(JsQuoteString, ATextQuotedPieceByPieceIsTheTextQuotedWhole) {
  // Cuts anywhere, inside an escape's byte run and inside a character alike, and texts
  // longer than one slice of the writer.
  std::string long_text;
  while (long_text.size() < 10000) long_text += "say \"hi\"\t\\ \xC3\xA9\x01\n";
  for (const std::string& text : {std::string("a\"b\\c\nd\xC3\xA9" "e"), std::string(), long_text}) {
    std::string whole;
    js_quote_string(whole, text);
    for (std::size_t cut = 0; cut <= text.size(); cut += text.size() > 100 ? 997 : 1) {
      for (const std::size_t second : {cut, std::min(text.size(), cut + 4100)}) {
        std::string pieces = "[";
        js_quote_string_part(pieces, std::string_view(text).substr(0, cut), true, false);
        js_quote_string_part(pieces, std::string_view(text).substr(cut, second - cut), false, false);
        js_quote_string_part(pieces, std::string_view(text).substr(second), false, true);
        EXPECT_EQ(pieces, "[" + whole) << cut << " " << second;
      }
    }
  }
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

// Whether two values are the same down to their number kinds and member order.
bool same_tree(const json::value& a, const json::value& b) {
  if (a.kind() != b.kind()) return false;
  if (a.is_double()) return std::bit_cast<std::uint64_t>(a.get_double()) == std::bit_cast<std::uint64_t>(b.get_double());
  if (a.is_array()) {
    const json::array& x = a.get_array();
    const json::array& y = b.get_array();
    if (x.size() != y.size()) return false;
    for (std::size_t i = 0; i < x.size(); ++i) {
      if (!same_tree(x[i], y[i])) return false;
    }
    return true;
  }
  if (a.is_object()) {
    const json::object& x = a.get_object();
    const json::object& y = b.get_object();
    if (x.size() != y.size()) return false;
    for (auto i = x.begin(), j = y.begin(); i != x.end(); ++i, ++j) {
      if (i->key() != j->key() || !same_tree(i->value(), j->value())) return false;
    }
    return true;
  }
  return a == b;
}

using testing::HeapBlocks;

const PackedValue* packed_reading(std::string_view text) {
  thread_local HeapBlocks blocks;
  return pack_stringify_text_object(text, blocks);
}

// The one-pass reader, into Boost values or packed, takes a text exactly when it is its
// stringify text, and then gives what the general reader gives.
void expect_one_pass_reading(std::string_view text, bool stringify_text) {
  const std::optional<json::object> read = parse_stringify_text_object(text);
  const PackedValue* packed = packed_reading(text);
  ASSERT_EQ(read.has_value(), stringify_text) << text;
  ASSERT_EQ(packed != nullptr, stringify_text) << text;
  if (!read) return;
  auto object = parse_json_object(text);
  ASSERT_TRUE(object.has_value()) << text;
  EXPECT_TRUE(same_tree(json::value(*read), json::value(*object))) << text;
  EXPECT_TRUE(same_tree(ValueView(*packed).to_json(), json::value(*object))) << text;
  EXPECT_EQ(js_stringify(*packed), text);
}

// Whether the text is its own stringify text, by writing it: what `is_stringify_text`
// must answer without writing.
bool written_again_the_same(std::string_view text) {
  auto object = parse_json_object(text);
  EXPECT_TRUE(object.has_value()) << text;
  return object && js_stringify(*object) == text;
}

TEST(IsStringifyText, KnowsEveryWayATextDiffersFromItsStringifyText) {
  struct Case {
    std::string_view text;
    bool stringify_text;
  };
  const std::vector<Case> cases = {
      {R"({"a":1,"b":[true,false,null],"c":{"d":"e"},"f":[],"g":{}})", true},
      {R"({"s":"q\"b\\n\nt\tr\rf\fb\bc\u0001\u001f\u000b","u":"é€😀 /"})", true},
      {"{\"del\":\"\x7f\"}", true},
      {R"({"del":"\u007f"})", false},
      {R"({"n":[0,-1,9007199254740991,-9007199254740991,0.5,1e+21,1e-7,1.7976931348623157e+308,5e-324]})", true},
      {R"({"n":[7,-7,999999999999999,-999999999999999,1000000000000000,-1000000000000000]})", true},
      {R"({"n":9007199254740992})", true},  // 2^53 reads back as the same double text
      {R"({"a": 1})", false},
      {"{\"a\":1,\n\"b\":2}", false},
      {R"({"a":[1, 2]})", false},
      {R"({"e":"\u00e9"})", false},   // a needless escape
      {R"({"s":"\/"})", false},
      {R"({"c":"\u001F"})", false},   // upper-case hex
      {R"({"c":"\u000a"})", false},   // a control character with a short escape
      {R"({"c":"\u0041"})", false},
      {R"({"c":"\ud83d\ude00"})", false},
      {R"({"n":9007199254740993})", false},  // above 2^53: written as 9007199254740992
      {R"({"n":18446744073709551616})", false},
      {R"({"n":-0})", false},
      {R"({"n":1.0})", false},
      {R"({"n":1E2})", false},
      {R"({"n":1e2})", false},
      {R"({"n":0.50})", false},
      // Plain fractions up to 15 significant digits, from 1e-6 on, are their own text.
      {R"({"n":[0.682,-0.5,0.000001,-0.000005,0.123456789012345,999999999999999.9,0.30000000000000004]})", true},
      {R"({"n":0.0000001})", false},  // written 1e-7
      {R"({"n":0.10000000000000001})", false},  // 17 digits: written 0.1
      {R"({"n":1.10})", false},
      {R"({"n":1e400})", false},  // Infinity: written as null
      {R"({"a":1,"a":2})", false},  // one member, written once
      {R"({"o":{"k":1,"k":1}})", false},
      {R"({"0":1,"a":2})", true},  // array-index keys first, ascending: as stringify writes them
      {R"({"a":2,"0":1})", false},  // stringify writes the index key first
  };
  for (const Case& c : cases) {
    auto object = parse_json_object(c.text);
    ASSERT_TRUE(object.has_value()) << c.text;
    EXPECT_EQ(is_stringify_text(c.text, *object), c.stringify_text) << c.text;
    expect_one_pass_reading(c.text, c.stringify_text);
    EXPECT_EQ(written_again_the_same(c.text), c.stringify_text) << c.text;
  }
}

// Texts that are not JSON, or not an object, or that JSON reads but the one-pass reader
// leaves to the general reader: it answers nothing for all of them.
TEST(ParseStringifyTextObject, LeavesEveryOtherTextToTheGeneralReader) {
  const std::vector<std::string> texts = {
      "", "[1]", "\"s\"", "{", "{\"a\"}", "{\"a\":}", "{\"a\":1,}", "{,}", "{\"a\":1}x", "{\"a\":1} ",
      "{\"a\":01}", "{\"a\":-}", "{\"a\":1.}", "{\"a\":.5}", "{\"a\":1e}", "{\"a\":+1}", "{\"a\":tru}",
      "{\"a\":nul}", "{\"a\":[1,]}", "{\"a\":[1 2]}", "{\"a\":\"x}", "{\"a\":\"\x01\"}",
      "{\"a\":\"\\x\"}", "{\"a\":\"\\u00\"}",
      "{\"a\":\"\xC0\xAF\"}",           // overlong
      "{\"a\":\"\xED\xA0\x80\"}",      // a surrogate
      "{\"a\":\"\xF4\x90\x80\x80\"}",  // past U+10FFFF
      "{\"a\":\"\xE2\x82\"}",           // cut short
      "{\"a\":\"\xFF\"}", "{\"\xE2\x82\":1}",
  };
  for (const std::string& text : texts) {
    EXPECT_FALSE(parse_stringify_text_object(text).has_value()) << text;
    EXPECT_EQ(packed_reading(text), nullptr) << text;
  }
  // Deep nesting is good JSON and stringify text, read by the general reader.
  const std::string deep = "{\"a\":" + std::string(300, '[') + std::string(300, ']') + "}";
  EXPECT_FALSE(parse_stringify_text_object(deep).has_value());
  EXPECT_EQ(packed_reading(deep), nullptr);
  ASSERT_TRUE(parse_json_object(deep).has_value());
  EXPECT_EQ(js_stringify(json::value(*parse_json_object(deep))), deep);
  expect_one_pass_reading(R"({"a":[[[{"b":[{}]}]]],"k\"\\":"v","é":"日本😀"})", true);
  // Objects of many members are checked for a key given twice through their key order.
  std::string wide = "{";
  for (int i = 0; i < 20; ++i) wide += "\"k" + std::to_string(i) + "\":" + std::to_string(i) + ",";
  expect_one_pass_reading(wide + "\"k20\":20}", true);
  expect_one_pass_reading(wide + "\"k7\":20}", false);
}

// No cut of a line is taken, and none is read past its end: each cut is copied to memory
// of exactly its size, so a read past it is an address fault under the sanitizer.
TEST(ParseStringifyTextObject, TakesNoCutLineAndReadsNothingPastTheEnd) {
  const std::string line =
      R"({"s":"a long text that runs past one block of sixteen bytes \"q\" \\ \n\u0001 é€😀 and on",)"
      R"("n":[0,-12,0.5,1e+21,9007199254740992,true,false,null],"o":{"k":{}},"e":""})";
  ASSERT_TRUE(parse_stringify_text_object(line).has_value());
  for (std::size_t size = 0; size < line.size(); ++size) {
    const auto cut = std::make_unique<char[]>(size);
    std::memcpy(cut.get(), line.data(), size);
    EXPECT_FALSE(parse_stringify_text_object(std::string_view(cut.get(), size)).has_value()) << size;
    EXPECT_EQ(packed_reading(std::string_view(cut.get(), size)), nullptr) << size;
  }
}

// Each kind of byte a string cannot simply copy, at every place across the reader's
// sixteen-byte steps, after an escape (so the text is copied as it is read) or before
// any: a good one reads as the general reader reads it, a bad one is refused.
TEST(ParseStringifyTextObject, ReadsEveryEscapeAndCharacterWhereverItStands) {
  struct Piece {
    std::string_view text;
    bool good;
  };
  const std::vector<Piece> pieces = {
      {"\\n", true},  {"\\\"", true}, {"\\\\", true}, {"\\u0001", true}, {"\\u001f", true},
      {"\xC3\xA9", true},  // é
      {"\xE2\x82\xAC", true},  // €
      {"\xED\x9F\xBF", true},  // U+D7FF, just below the surrogates
      {"\xEE\x80\x80", true},  // U+E000, just above them
      {"\xF0\x9F\x98\x80", true},  // 😀
      {"\xF4\x8F\xBF\xBF", true},  // U+10FFFF
      {"\xC2\x80", true},  {"\xE0\xA0\x80", true}, {"\xF0\x90\x80\x80", true},  // the least of each length
      {"\xC1\xBF", false},  {"\xE0\x9F\xBF", false}, {"\xF0\x8F\xBF\xBF", false},  // overlong
      {"\xED\xA0\x80", false}, {"\xED\xBF\xBF", false},  // surrogates
      {"\xF4\x90\x80\x80", false}, {"\xF5\x80\x80\x80", false},  // past U+10FFFF
      {"\xE2\x82", false},  {"\xF0\x9F\x98", false}, {"\xC3", false},  // cut short
      {"\x80", false},  {"\xBF\xBF", false}, {"\xFF", false},  // no lead
      {"\xC3\xC3", false}, {"\xE2\x28\xA1", false},  // a lead where a continuation belongs
      {"\x01", false},  {"\x1f", false}, {"\\x", false}, {"\\u00e9", false}, {"\\/", false},
  };
  for (const Piece& piece : pieces) {
    for (const bool escape_first : {false, true}) {
      for (std::size_t at = 0; at < 41; ++at) {
        std::string text = escape_first ? "{\"k\":\"\\t" : "{\"k\":\"";
        text.append(at, 'a');
        text.append(piece.text);
        text.append(at % 7, 'b');
        text.append("\xC3\xA9z\",\"e\":\"");
        text.append(piece.text);
        text.append("\"}");
        SCOPED_TRACE(::testing::Message() << "at " << at << (escape_first ? " after an escape" : ""));
        expect_one_pass_reading(text, piece.good);
        if (!piece.good) {
          EXPECT_FALSE(parse_json(text).has_value() && written_again_the_same(text)) << text;
        }
      }
    }
  }
}

// Every lead byte with every byte after it, before continuation bytes or others: the
// one-pass reader takes a string exactly when JSON reads it, so its table of leads and
// their second bytes' ranges is Unicode's well-formed UTF-8.
TEST(ParseStringifyTextObject, TakesExactlyTheCharactersJsonReadsAfterEveryLeadByte) {
  for (const std::string_view tail : {"\x80\x80", "\xBF\xBF", "ab"}) {
    for (int lead = 0x80; lead <= 0xff; ++lead) {
      for (int second = 0; second <= 0xff; ++second) {
        std::string text = "{\"k\":\"";
        text += static_cast<char>(lead);
        text += static_cast<char>(second);
        text.append(tail);
        text += "\"}";
        ASSERT_EQ(parse_stringify_text_object(text).has_value(), parse_json(text).has_value())
            << std::hex << lead << " " << second << " before " << tail.size() << " bytes";
      }
    }
  }
}

// Random texts of objects, each part written either as stringify writes it or in one of
// the other ways JSON allows: white space, other escapes, other number texts, keys given
// twice.
class JsonTextMaker {
 public:
  explicit JsonTextMaker(std::uint64_t seed) : random_(seed) {}

  std::string object(int depth) {
    std::string text = "{";
    space(text);
    const std::size_t members = below(5);
    for (std::size_t i = 0; i < members; ++i) {
      if (i > 0) {
        text += ',';
        space(text);
      }
      static constexpr std::string_view kKeys[] = {"a", "b", "_hash", "k\"", "0", "7", "é", "x/y"};
      string(text, kKeys[below(std::size(kKeys))]);
      space(text);
      text += ':';
      space(text);
      value(text, depth);
      space(text);
    }
    return text + "}";
  }

 private:
  std::size_t below(std::size_t n) { return static_cast<std::size_t>(random_() % n); }
  bool sometimes() { return below(12) == 0; }

  void space(std::string& text) {
    if (sometimes()) text += " \t\n\r"[below(4)];
  }

  void value(std::string& text, int depth) {
    switch (below(depth > 2 ? 4 : 6)) {
      case 0: number(text); return;
      case 1: text += std::array<std::string_view, 3>{"true", "false", "null"}[below(3)]; return;
      case 2:
      case 3: {
        static constexpr std::string_view kTexts[] = {"plain", "q\"b\\s/", "\n\t\b\f\r", "\x01\x0b\x1f\x7f",
                                                      "é€😀\u2028", ""};
        string(text, kTexts[below(std::size(kTexts))]);
        return;
      }
      case 4: {
        text += '[';
        for (std::size_t i = 0, n = below(4); i < n; ++i) {
          if (i > 0) text += ',';
          space(text);
          value(text, depth + 1);
        }
        text += ']';
        return;
      }
      default: text += object(depth + 1); return;
    }
  }

  void number(std::string& text) {
    static constexpr double kNumbers[] = {0, -0.0, 7, -12, 0.5, 0.1, 1e21, 1e-7, 123.456, 9007199254740992.0,
                                          9007199254740994.0, 5e-324, 1.7976931348623157e308, -2.5e-8};
    const double number = kNumbers[below(std::size(kNumbers))];
    std::string written = js_number_to_string(number);
    if (sometimes()) {
      static constexpr std::string_view kOthers[] = {"1.0", "1E2", "1e+2", "0.50", "-0", "9007199254740993",
                                                     "18446744073709551616", "1e400", "100e-2", "0e5"};
      written = kOthers[below(std::size(kOthers))];
    }
    text += written;
  }

  void string(std::string& text, std::string_view content) {
    text += '"';
    for (std::size_t i = 0; i < content.size(); ++i) {
      const auto c = static_cast<unsigned char>(content[i]);
      if (c >= 0x80) {
        if (c == 0xC3 && sometimes()) {  // é as an escape
          text += "\\u00e9";
          ++i;
        } else {
          text += static_cast<char>(c);
        }
        continue;
      }
      if (!sometimes()) {
        js_quote_string_part(text, static_cast<char>(c));
        continue;
      }
      static constexpr char kHex[] = "0123456789abcdef0123456789ABCDEF";
      const std::size_t upper = below(2) * 16;
      text += "\\u00";
      text += kHex[upper + (c >> 4)];
      text += kHex[upper + (c & 0xF)];
    }
    text += '"';
  }

  // The character as stringify writes it inside a string (one escape table, no quotes).
  static void js_quote_string_part(std::string& text, char c) {
    std::string quoted;
    js_quote_string(quoted, std::string_view(&c, 1));
    text.append(quoted, 1, quoted.size() - 2);
  }

  std::mt19937_64 random_;
};

bool has_index_key(const json::value& value) {
  if (value.is_array()) {
    for (const auto& element : value.get_array()) {
      if (has_index_key(element)) return true;
    }
  }
  if (!value.is_object()) return false;
  for (const auto& member : value.get_object()) {
    if (array_index_of_key(member.key()) || has_index_key(member.value())) return true;
  }
  return false;
}

TEST(IsStringifyText, AgreesWithWritingTheTextOnRandomTexts) {
  JsonTextMaker maker(20240501);
  int same = 0;
  int differ = 0;
  int same_with_index_keys = 0;
  for (int i = 0; i < 20000; ++i) {
    const std::string text = maker.object(0);
    auto object = parse_json_object(text);
    if (!object) continue;  // a control character left bare
    const bool written_same = js_stringify(*object) == text;
    const bool answer = is_stringify_text(text, *object);
    // Index keys too: a text that writes them first, ascending, is its stringify text.
    ASSERT_EQ(answer, written_same) << text;
    expect_one_pass_reading(text, written_same);
    (written_same ? same : differ) += 1;
    if (written_same && has_index_key(json::value(*object))) ++same_with_index_keys;
  }
  // Both answers come up often enough for the comparison to mean something.
  EXPECT_GT(same, 2000);
  EXPECT_GT(differ, 2000);
  EXPECT_GT(same_with_index_keys, 200);
}

}  // namespace
}  // namespace ovik_kl::js
