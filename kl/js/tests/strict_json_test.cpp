/*
 * Checks `parse_strict_json` by turning each outcome into one string and comparing it with the
 * expected one. `strict_read` parses a text and gives either the dump built by `strict_dump` or
 * the error's offset and message, so a table row pins values, number kinds, member order and
 * refusals alike. `nested` and `many_keys` build the rows too long to write out. The second test
 * works on the parsed value directly, with a text of over three million bytes, and then parses
 * again on the same thread.
 */
#include "kl/js/strict_json.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "kl/js/json.hpp"
#include "kl/js/stringify.hpp"

namespace ovik_kl::js {
namespace {

// Shows what a stringify would hide: the number kind (u, i, or d with the exact double
// in hex) and the member order as read.
void strict_dump(std::string& out, const json::value& value) {
  switch (value.kind()) {
    case json::kind::null: out += "null"; return;
    case json::kind::bool_: out += value.get_bool() ? "true" : "false"; return;
    // The prefix keeps apart numbers that would otherwise print alike: `7` dumps as `u7`, `7.0` as
    // `d0x1.cp+2` (1.75 * 4).
    case json::kind::uint64: out += "u" + std::to_string(value.get_uint64()); return;
    case json::kind::int64: out += "i" + std::to_string(value.get_int64()); return;
    case json::kind::double_: {
      char hex[40];
      // `%a` writes the double exactly, so a rounding error in the last bit shows. The longest
      // finite result is about 25 characters, well within the buffer.
      std::snprintf(hex, sizeof hex, "d%a", value.get_double());
      out += hex;
      return;
    }
    // The content is copied raw, without escaping, so expected strings hold the decoded bytes.
    case json::kind::string: out += "'" + std::string(value.get_string()) + "'"; return;
    case json::kind::array: {
      out += "[";
      for (const auto& element : value.get_array()) {
        // The buffer ends in `[` only before the first element: every dumped element ends in a
        // letter, digit, quote or closing bracket, even a string that itself ends in `[`.
        if (out.back() != '[') out += ",";
        strict_dump(out, element);
      }
      out += "]";
      return;
    }
    case json::kind::object: {
      out += "{";
      for (const auto& member : value.get_object()) {
        if (out.back() != '{') out += ",";
        out += std::string(member.key()) + ":";
        strict_dump(out, member.value());
      }
      out += "}";
      return;
    }
  }
}

// The dump of the value read, or "error <offset>: <message>".
std::string strict_read(std::string_view text, StrictJsonOptions options = {}) {
  auto value = parse_strict_json(text, options);
  if (!value) return "error " + std::to_string(value.error().offset) + ": " + value.error().message;
  std::string out;
  strict_dump(out, *value);
  return out;
}

// With an empty `inner` the innermost pair must be valid by itself, as `[]` is. `{"a":}` is not,
// so the object rows pass `{}`, which adds one level: 126 levels make 127 open objects. With 127
// levels the refused brace stands at 127 * 5 = 635.
std::string nested(std::size_t levels, std::string_view open, std::string_view close, std::string_view inner = "") {
  std::string text;
  for (std::size_t i = 0; i < levels; ++i) text += open;
  text += inner;
  for (std::size_t i = 0; i < levels; ++i) text += close;
  return text;
}

struct StrictCase {
  std::string name;
  std::string text;
  std::string expected;
  // Last and defaulted, so that rows using the default options can leave it out.
  StrictJsonOptions options{};
};

// An object of `keys` members k0, k1, ... then `tail`.
std::string many_keys(int keys, std::string_view tail) {
  std::string text = "{";
  // Each member brings its own comma, so `tail` must be a member; an empty one would leave a
  // trailing comma.
  for (int i = 0; i < keys; ++i) text += "\"k" + std::to_string(i) + "\":" + std::to_string(i) + ",";
  return text + std::string(tail) + "}";
}

TEST(StrictJson, ReadsAndRefusesAsTheTableSays) {
  const RepeatedKey keep_last = RepeatedKey::keep_last;
  // Offsets count bytes from 0, and a repeated key is reported at its closing quote. For
  // `many_keys(40, ...)` the brace, ten members of 7 bytes and thirty of 9 fill 341 bytes, so the
  // second `"k3"` spans 341 to 344.
  const std::vector<StrictCase> cases = {
      {"member order kept", R"({"z":1,"a":2,"m":{"y":null,"b":true}})", "{z:u1,a:u2,m:{y:null,b:true}}"},
      {"number kinds", "[7,7.0,-7,0,-0,7e0,18446744073709551615,18446744073709551616,-9223372036854775808]",
       "[u7,d0x1.cp+2,i-7,u0,d-0x0p+0,d0x1.cp+2,u18446744073709551615,d0x1p+64,i-9223372036854775808]"},
      {"doubles rounded as parse_json rounds them", "[0.1,2.2250738585072011e-308,1e400,-1e400,1e-400]",
       "[d0x1.999999999999ap-4,d0x0.fffffffffffffp-1022,dinf,d-inf,d0x0p+0]"},
      {"escaped strings and keys", R"({"a\u00e9\n":"x\"y\\z\ud83d\ude00"})", "{a\xC3\xA9\n:'x\"y\\z\xF0\x9F\x98\x80'}"},
      {"key given twice is refused, named", R"({"id":"a","threadId":"t","id":"b"})", "error 28: duplicate field `id`"},
      {"repeated key found at any depth", R"([{"x":{"k":1,"k":1}}])", "error 15: duplicate field `k`"},
      {"escaped spelling of the same key", R"({"id":1,"\u0069d":2})", "error 16: duplicate field `id`"},
      {"repeat among many keys", many_keys(40, R"("k3":0)"), "error 344: duplicate field `k3`"},
      {"repeat of the key that fills the linear scan", many_keys(17, R"("k16":0)"), "error 138: duplicate field `k16`"},
      {"nested objects keep their own keys", R"({"a":{"a":{"a":1},"b":2},"b":{"a":3}})",
       "{a:{a:{a:u1},b:u2},b:{a:u3}}"},
      {"keep_last: first place, last value",
       R"({"a":1,"b":2,"a":{"c":3}})",
       "{a:{c:u3},b:u2}",
       {.repeated = keep_last}},
      {"white space after the value", "{\"a\":1} \t\r\n", "{a:u1}"},
      {"second value", "{\"a\":1}\n{\"a\":2}", "error 8: trailing characters"},
      {"stray letter", "[1]x", "error 3: trailing characters"},
      {"scalar document", " \"text\" ", "'text'"},
      {"bad syntax", "{\"a\":}", "error 5: syntax error"},
      {"empty text", "", "error 0: incomplete JSON"},
      {"127 open arrays", nested(127, "[", "]"), nested(127, "[", "]")},
      {"128 open arrays", nested(128, "[", "]"), "error 127: recursion limit exceeded"},
      {"127 open objects", nested(126, "{\"a\":", "}", "{}"), nested(126, "{a:", "}", "{}")},
      {"128 open objects", nested(127, "{\"a\":", "}", "{}"), "error 635: recursion limit exceeded"},
      {"a depth of one", "[[1]]", "error 1: recursion limit exceeded", {.max_depth = 1}},
      {"a depth of zero reads scalars only", "1", "u1", {.max_depth = 0}},
  };
  for (const auto& c : cases) {
    // A failed row does not stop the loop; its name tells which one it was.
    EXPECT_EQ(strict_read(c.text, c.options), c.expected) << c.name;
  }
}

TEST(StrictJson, ALongStringAndManyMembersReadWhole) {
  const std::string data(3'000'000, 'Q');
  std::string text = "{\"data\":\"" + data + "\"";
  for (int i = 0; i < 1000; ++i) text += ",\"k" + std::to_string(i) + "\":" + std::to_string(i);
  text += "}";
  auto value = parse_strict_json(text);
  ASSERT_TRUE(value) << value.error().message;
  const auto& object = value->get_object();
  // `data` plus `k0` to `k999`.
  ASSERT_EQ(object.size(), 1001u);
  EXPECT_EQ(object.at("data").get_string(), data);
  EXPECT_EQ(object.begin()->key(), "data");
  EXPECT_EQ((object.end() - 1)->key(), "k999");
  EXPECT_EQ(object.at("k999").get_uint64(), 999u);

  // The thread lets its scratch go after a long text; the reads after it, refused and
  // read alike, answer as before.
  const std::string refused_long = "{\"data\":\"" + data + "\",}";
  // The fault is the comma before the last brace, so the whole long string comes before the
  // refusal.
  EXPECT_FALSE(parse_strict_json(refused_long).has_value());
  auto small = parse_strict_json(R"({"a":[1,"b",{"c":null}],"d":"e"})");
  ASSERT_TRUE(small) << small.error().message;
  // Neither object has an array-index key, which `js_stringify` would move to the front, so the
  // text comes back unchanged.
  EXPECT_EQ(js_stringify(*small), R"({"a":[1,"b",{"c":null}],"d":"e"})");
  auto again = parse_strict_json(text);
  ASSERT_TRUE(again) << again.error().message;
  EXPECT_EQ(again->get_object().at("data").get_string(), data);
}

}  // namespace
}  // namespace ovik_kl::js
