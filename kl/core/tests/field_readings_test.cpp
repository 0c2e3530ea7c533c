/*
 * Pins down how a row's fields read when their values have unexpected types. Some readings convert
 * as JavaScript does, so null counts as 0 and an object as "[object Object]"; the stricter ones
 * accept one JSON type and otherwise report no value or false. The last test covers the helpers
 * that work on whole lists of values, rows and objects.
 */
#include "kl/core/fsl/field_readings.hpp"

#include <gtest/gtest.h>

#include "kl/core/tests/support/rows.hpp"

#include <cmath>

#include "kl/js/json.hpp"
#include "kl/js/stringify.hpp"

namespace ovik_kl::core::fsl {
namespace {

Row parse(std::string_view text) { return ovik_kl::testing::parse_row(text); }

TEST(FieldReadings, EveryReadingOfOddValues) {
  Row row = parse(R"({"n":null,"zero":0,"no":false,"empty":"","list":[],"obj":{},"tags":"a,b",)"
                  R"("mixed":[1,null,{}],"confidence":"0.8","real":0.25,"yes":true,"one":1,"word":"true"})");
  // null
  EXPECT_EQ(row_field_text(row, "n"), "");
  // Null has no truthy text, whereas the plain text reading above gives an empty string.
  EXPECT_EQ(row_field_truthy_text(row, "n"), std::nullopt);
  EXPECT_TRUE(row_field_texts(row, "n").empty());
  EXPECT_TRUE(row_field_array(row, "n").empty());
  EXPECT_FALSE(row_field_is_true(row, "n"));
  // The fallback is for an absent field: a null that is present converts to 0, not -1, while
  // `absent` below does give its fallback 7.
  EXPECT_EQ(row_field_number(row, "n", -1), 0);
  // falsy and empty values
  EXPECT_EQ(row_field_text(row, "zero"), "0");
  EXPECT_EQ(row_field_text(row, "no"), "false");
  EXPECT_EQ(row_field_truthy_text(row, "empty"), std::nullopt);
  // An empty list is truthy in JavaScript, so there is a value here, though its text is empty; the
  // empty string above is falsy and gives none.
  EXPECT_EQ(row_field_truthy_text(row, "list"), "");
  EXPECT_EQ(row_field_truthy_text(row, "obj"), "[object Object]");
  // lists
  EXPECT_TRUE(row_field_texts(row, "tags").empty());
  // Each element is converted by itself, so null becomes the word "null" instead of being dropped.
  EXPECT_EQ(row_field_texts(row, "mixed"), (std::vector<std::string>{"1", "null", "[object Object]"}));
  EXPECT_EQ(js::js_stringify(row_field_array(row, "mixed")), "[1,null,{}]");
  EXPECT_FALSE(row_field_object(row, "list").has_value());
  EXPECT_TRUE(row_field_object(row, "obj").has_value());
  // numbers and flags
  EXPECT_EQ(row_field_optional_number(row, "confidence"), std::nullopt);
  // The converting reading parses the string "0.8"; the optional one above takes JSON numbers and
  // refuses it.
  EXPECT_EQ(row_field_number(row, "confidence", 0), 0.8);
  EXPECT_EQ(row_field_optional_number(row, "real"), 0.25);
  EXPECT_EQ(row_field_number(row, "absent", 7), 7);
  // An object converts to NaN and the fallback 0 is not used, so callers must expect NaN.
  EXPECT_TRUE(std::isnan(row_field_number(row, "obj", 0)));
  EXPECT_TRUE(row_field_is_true(row, "yes"));
  // Neither the number 1 nor the string "true" counts as the flag; it takes the JSON value true.
  EXPECT_FALSE(row_field_is_true(row, "one"));
  EXPECT_FALSE(row_field_is_true(row, "word"));
}

// A payload's text field trimmed two ways: by ToString, or only when it is a JSON string;
// both trim ECMAScript white space (U+FEFF and U+3000 too) and keep U+0085 and U+200B,
// and a packed stored row reads as its payload object does.
TEST(FieldReadings, TrimmedTextsOfAPayload) {
  const Row payload = parse(R"({"pad":" \t\u00a0Ada\u3000\ufeff\n","n":null,"num":12,"list":[" a ",2],)"
                            R"("obj":{},"yes":true,"kept":"\u0085Bo\u200b","blank":" \u2028 "})");
  const SharedRow stored = make_stored_row(payload);
  struct Case {
    std::string_view field;
    std::string text;
    // No value means the field is not a JSON string; a string of nothing but white space gives an
    // empty string instead, as `blank` shows.
    std::optional<std::string> string;
  };
  // Trimming follows conversion: [" a ",2] joins to " a ,2" and loses its leading space, but the
  // one before the comma stays.
  const std::vector<Case> cases = {
      {"pad", "Ada", "Ada"},
      {"absent", "", std::nullopt},
      {"n", "", std::nullopt},
      {"num", "12", std::nullopt},
      {"list", "a ,2", std::nullopt},
      {"obj", "[object Object]", std::nullopt},
      {"yes", "true", std::nullopt},
      {"kept", "\u0085Bo\u200b", "\u0085Bo\u200b"},
      {"blank", "", ""},
  };
  for (const Case& c : cases) {
    for (RowView view : {RowView(payload), RowView(*stored)}) {
      EXPECT_EQ(row_field_trimmed_text(view, c.field), c.text) << c.field;
      EXPECT_EQ(row_field_trimmed_string(view, c.field), c.string) << c.field;
      EXPECT_EQ(trimmed_value_text(view.if_contains(c.field)), c.text) << c.field;
    }
  }
}

TEST(FieldReadings, ListOperations) {
  auto values = js::parse_json(R"([" a ","",7,"  "])");
  ASSERT_TRUE(values.has_value());
  // Trimming comes before the test for emptiness, so "  " is dropped like "", and 7 is kept as
  // "7".
  EXPECT_EQ(trimmed_nonempty_texts(values->as_array()), (std::vector<std::string>{"a", "7"}));

  std::vector<std::string> parts = {" Ada ", "", "  ", "Lovelace", " \t\u00a0", "\u3000Bo\u3000"};
  trim_drop_empty(parts);
  EXPECT_EQ(parts, (std::vector<std::string>{"Ada", "Lovelace", "Bo"}));

  std::vector<SharedRow> rows;
  for (auto text : {R"({"k":1,"retracted":true})", R"({"k":2,"retracted":"true"})", R"({"k":3,"retracted":1})",
                    R"({"k":4})"}) {
    rows.push_back(make_stored_row(parse(text)));
  }
  // Drops the row whose `retracted` is the JSON value true, k 1; "true", 1 and an absent field
  // keep k 2, 3 and 4.
  auto kept = drop_retracted_rows(rows);
  ASSERT_EQ(kept.size(), 3u);
  EXPECT_EQ(kept[0]->at("k").as_uint64(), 2u);

  std::vector<json::object> markers = {parse(R"({"slug":"a","n":1})"), parse(R"({"slug":"b"})"),
                                       parse(R"({"slug":"a","n":2})"), parse(R"({"n":3})")};
  // Four objects give three slugs. The second "a" replaces the first one's value, n 2 for n 1, but
  // keeps its place at the front, and the object without a slug is filed under the empty string.
  ObjectsBySlug by_slug = objects_by_slug(markers);
  ASSERT_EQ(by_slug.size(), 3u);
  EXPECT_EQ(by_slug.entries()[0].first, "a");
  EXPECT_EQ(by_slug.find("a")->at("n").as_uint64(), 2u);
  EXPECT_NE(by_slug.find(""), nullptr);
}

}  // namespace
}  // namespace ovik_kl::core::fsl
