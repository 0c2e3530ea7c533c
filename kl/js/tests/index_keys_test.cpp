// Objects with array-index keys on the one-pass paths: a text whose index keys come
// first in each object, in ascending numeric order, is its own stringify text and is read
// in one pass; any other order is left to the general reader and to writing the text
// again. Either way the values, and their key order, are the general reader's.

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "kl/js/json.hpp"
#include "kl/js/stringify.hpp"
#include "kl/js/tests/support/heap_blocks.hpp"

namespace ovik_kl::js {
namespace {

// The members' keys at every depth, in the order a walk of the value meets them.
void collect_keys(ValueView value, std::string& out) {
  if (value.is_object()) {
    out += '{';
    for (MemberView member : value.get_object()) {
      out += member.key();
      out += ' ';
      collect_keys(member.value(), out);
    }
    out += '}';
  } else if (value.is_array()) {
    out += '[';
    for (ValueView element : value.get_array()) collect_keys(element, out);
    out += ']';
  }
}

std::string keys_of(ValueView value) {
  std::string out;
  collect_keys(value, out);
  return out;
}

using testing::HeapBlocks;

// What each path makes of one text: the general reader's value, its text written again,
// the answer of the text check, and the two one-pass readings.
void expect_paths_agree(std::string_view text, bool stringify_text) {
  SCOPED_TRACE(text);
  auto general = parse_json_object(text);
  ASSERT_TRUE(general.has_value());
  const std::string written = js_stringify(*general);
  EXPECT_EQ(written == text, stringify_text) << "written again: " << written;
  EXPECT_EQ(is_stringify_text(text, *general), stringify_text);

  const std::optional<json::object> read = parse_stringify_text_object(text);
  HeapBlocks blocks;
  const PackedValue* packed = pack_stringify_text_object(text, blocks);
  ASSERT_EQ(read.has_value(), stringify_text);
  ASSERT_EQ(packed != nullptr, stringify_text);
  if (!stringify_text) return;
  // The text's own order, which for such a text is ECMAScript's own-property order.
  EXPECT_EQ(keys_of(json::value(*read)), keys_of(json::value(*general)));
  EXPECT_EQ(keys_of(ValueView(*packed)), keys_of(json::value(*general)));
  EXPECT_EQ(json::value(*read), json::value(*general));
  EXPECT_EQ(ValueView(*packed).to_json(), json::value(*general));
  // What a row hash covers: the line's own bytes on the fast path, the text written
  // again on the general one.
  EXPECT_EQ(js_stringify(*packed), text);
  EXPECT_EQ(js_stringify(*read), text);
}

TEST(IndexKeys, AscendingIndexKeysFirstAreStringifyTextAndAnyOtherOrderIsNot) {
  struct Case {
    std::string_view text;
    bool stringify_text;
  };
  const std::vector<Case> cases = {
      {R"({"2":2,"10":1,"z":"ü"})", true},
      {R"({"10":1,"2":2})", false},  // numeric, not text, order
      {R"({"2":2,"10":1})", true},
      {R"({"z":"ü","2":2})", false},  // an index key after another key
      {R"({"1":1,"10":2,"9":3})", false},
      {R"({"0":1,"a":2})", true},
      {R"({"0":1,"1":2,"2":3})", true},
      {R"({"2":1,"2":2})", false},  // one member, written once
      {R"({"0":1,"4294967294":2,"a":3})", true},  // the largest index
      {R"({"4294967294":2,"0":1})", false},
      // Keys that are no index keep their place: after index keys, and in insertion order.
      {R"({"0":2,"4294967295":1})", true},
      {R"({"4294967295":1,"0":2})", false},
      {R"({"1":2,"01":1})", true},
      {R"({"01":1,"1":2})", false},
      {R"({"00":1,"0":2})", false},
      {R"({"0":2,"-1":1})", true},
      {R"({"-1":1,"0":2})", false},
      {R"({"1":2,"1.0":1})", true},
      {R"({"1.0":1,"1":2})", false},
      {R"({"7":1,"1e3":2,"+1":3," 1":4,"":5})", true},
      {R"({"1e3":2,"7":1})", false},
      {R"({"":5,"7":1})", false},
      {R"({"12345678901":1,"5":2})", false},  // eleven digits: no index
      {R"({"\u0001":1,"0":2})", false},         // an escaped key is no index
      {R"({"0":2,"\u0001":1})", true},
      // Each object is ordered at its own level.
      {R"({"a":{"1":1,"0":2}})", false},
      {R"({"a":{"0":2,"1":1},"b":[{"3":1,"x":2},{"1":[{"0":0,"2":{}}]}]})", true},
      {R"({"5":{"1":1},"a":[{"0":1},{"1":1}]})", true},
      {R"({"o":[{"2":1,"1":2}]})", false},
      {R"({"9":{"z":1},"10":{"0":1,"y":2}})", true},
      {R"({"9":{"z":1,"0":1}})", false},
      // Index keys among escapes and text that stringify writes as it stands.
      {R"({"2":"a\"b\\c\u0001\n","10":"é€😀","z":"ü\t","_n":[1,-2,0.5]})", true},
      {R"({"10":"é","2":"a\"b"})", false},
      // Other faults still count where the keys are in order.
      {R"({"2":2, "10":1})", false},
      {R"({"2":"\u00fc","10":1})", false},
      {R"({"2":1.0,"10":1})", false},
  };
  for (const Case& c : cases) expect_paths_agree(c.text, c.stringify_text);
}

// Random objects whose keys are drawn from index keys, near-indexes and names, written
// in whatever order the draw gives: every path agrees with writing the text again, and
// both answers come up often.
TEST(IndexKeys, EveryPathAgreesWithWritingTheTextAgainOnRandomKeyOrders) {
  std::mt19937_64 random(20240917);
  auto below = [&](std::size_t n) { return static_cast<std::size_t>(random() % n); };
  static constexpr std::string_view kKeys[] = {"0",  "1",   "2",  "9",          "10",         "4294967294",
                                               "01", "-1",  "1.0", "4294967295", "a",          "z",
                                               "é",  "k\\\"", "",   "100",        "99"};
  std::function<std::string(int)> object = [&](int depth) {
    std::string text = "{";
    const std::size_t members = below(5);
    for (std::size_t i = 0; i < members; ++i) {
      if (i > 0) text += ',';
      text += '"';
      text += kKeys[below(std::size(kKeys))];
      text += "\":";
      switch (below(depth > 2 ? 3 : 5)) {
        case 0: text += std::to_string(below(100)); break;
        case 1: text += "\"ü\\n\""; break;
        case 2: text += "null"; break;
        case 3: text += "[" + object(depth + 1) + "]"; break;
        default: text += object(depth + 1); break;
      }
    }
    return text + "}";
  };
  int same = 0;
  int differ = 0;
  for (int i = 0; i < 5000; ++i) {
    const std::string text = object(0);
    auto general = parse_json_object(text);
    ASSERT_TRUE(general.has_value()) << text;
    const bool written_same = js_stringify(*general) == text;
    expect_paths_agree(text, written_same);
    if (HasFailure()) return;
    (written_same ? same : differ) += 1;
  }
  EXPECT_GT(same, 1000);
  EXPECT_GT(differ, 1000);
}

}  // namespace
}  // namespace ovik_kl::js
