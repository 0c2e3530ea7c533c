// JSON.stringify(value, null, indent): the compact text's order, numbers and escapes,
// laid out one member or element a line.

#include "kl/js/stringify_indent.hpp"

#include <gtest/gtest.h>

#include "kl/js/json.hpp"
#include "kl/js/stringify.hpp"

namespace ovik_kl::js {
namespace {

TEST(StringifyIndented, LaysOutTheCompactTextOneMemberALine) {
  auto value = parse_json(R"({"b":[1e21,{"x":"a\"\u0001"},[],{}],"10":true,"2":null,"a":{"k":0.5}})");
  ASSERT_TRUE(value);
  EXPECT_EQ(js_stringify_indented(*value, 2),
            "{\n"
            "  \"2\": null,\n"
            "  \"10\": true,\n"
            "  \"b\": [\n"
            "    1e+21,\n"
            "    {\n"
            "      \"x\": \"a\\\"\\u0001\"\n"
            "    },\n"
            "    [],\n"
            "    {}\n"
            "  ],\n"
            "  \"a\": {\n"
            "    \"k\": 0.5\n"
            "  }\n"
            "}");
  // No indent is the compact text.
  EXPECT_EQ(js_stringify_indented(*value, 0), js_stringify(*value));
  EXPECT_EQ(js_stringify_indented(json::value(json::array{}), 2), "[]");
  EXPECT_EQ(js_stringify_indented(json::value("t"), 2), "\"t\"");
}

}  // namespace
}  // namespace ovik_kl::js
