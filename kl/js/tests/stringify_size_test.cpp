// The counting form of the stringify writer measures exactly the text it writes.

#include <gtest/gtest.h>

#include <string>

#include "kl/js/json.hpp"
#include "kl/js/stringify.hpp"

namespace ovik_kl::js {
namespace {

TEST(StringifySize, EqualsTheLengthOfTheWrittenText) {
  const char* const texts[] = {
      R"({"a":1,"b":[true,false,null],"c":{"d":"e"}})",
      R"({"2":"x","1":"y","k":7.0,"big":9007199254740993,"neg":-12,"f":1700000000.5,"e":1e21})",
      "{\"esc\":\"q\\\"b\\\\ \\n\\t\\u0001 é 😀\"}",
      "[]",
      "\"\"",
  };
  for (const char* text : texts) {
    const auto value = parse_json(text);
    ASSERT_TRUE(value) << text;
    EXPECT_EQ(js_stringify_size(*value), js_stringify(*value).size()) << text;
  }
  EXPECT_EQ(js_stringify_size(json::value(std::string(5000, '"'))), 10002u);
}

}  // namespace
}  // namespace ovik_kl::js
