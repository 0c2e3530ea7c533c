// Row field checks: the value check of a row against its schema's descriptors, the field
// kinds, and whether a field is set.

#include <string>

#include <gtest/gtest.h>

#include "kl/core/schemas/fields.hpp"
#include "kl/js/json.hpp"

namespace ovik_kl::core::schemas {
namespace {

// Checks rows against field descriptors through validate_field_value, then the names of the field
// kinds and the rule for when a field counts as set. Descriptors are written as JSON text,
// gathered into a definition named probe at version 3, and run against a row, which is why the
// expected messages speak of probe/3. The descriptors are not put through the definition check
// first, so cases can use ones that a registration would refuse, such as an unknown kind or a
// missing name.
SchemaDefinition probe_schema(std::string_view descriptors) {
  SchemaDefinition definition{"probe", 3, "experimental", true, {}};
  // The parsed value needs a name of its own: the loop walks an array inside it, and a temporary
  // could be gone before the first pass.
  const json::value parsed = js::parse_json(descriptors).value();
  for (const auto& field : parsed.as_array()) {
    definition.fields.push_back(field.as_object());
  }
  return definition;
}

// No problem becomes "passes", so good and bad rows can share one table of expected texts.
std::string check(std::string_view descriptors, std::string_view row) {
  auto problem = validate_field_value(probe_schema(descriptors), js::parse_json_object(row).value());
  return problem.value_or("passes");
}

// An absent member and a null one are treated alike: a problem when the field is required, passed
// over otherwise. Required means exactly the boolean true, so "yes" or a missing member leaves the
// field optional.
TEST(ValidateFieldValue, AnswersTheFirstProblemInDefinitionOrder) {
  struct Case {
    std::string_view descriptor;
    std::string_view row;
    std::string_view answer;
  };
  // Type names in the answers follow JavaScript's typeof, so an array given for a string is
  // reported as object; the object kind alone names it array. A whole number such as 2.0 is an
  // integer. Enum entries that are not strings are left out, so ["open",7] refuses "7" and lists
  // [open], and a missing enum list acts as an empty one. An unknown kind puts no limit on the
  // value.
  const Case cases[] = {
      {R"({"name":"when","kind":"iso8601","required":true})", R"({})",
       "missing required field 'when' for probe/3"},
      {R"({"name":"when","kind":"iso8601","required":true})", R"({"when":null})",
       "missing required field 'when' for probe/3"},
      {R"({"name":"when","kind":"iso8601","required":false})", R"({})", "passes"},
      {R"({"name":"when","kind":"iso8601"})", R"({})", "passes"},
      {R"({"name":"when","kind":"iso8601","required":"yes"})", R"({})", "passes"},
      {R"({"name":"when","kind":"iso8601","required":true})", R"({"when":"yesterday"})",
       "field 'when' for probe/3: not a parseable ISO-8601 date: 'yesterday'"},
      {R"({"name":"when","kind":"iso8601","required":true})", R"({"when":5})",
       "field 'when' for probe/3: expected ISO-8601 string, got number"},
      {R"({"name":"when","kind":"iso8601","required":true})", R"({"when":"2024-05-01T10:00:00Z"})",
       "passes"},
      {R"({"name":"n","kind":"integer","required":true})", R"({"n":2.5})",
       "field 'n' for probe/3: expected integer, got number"},
      {R"({"name":"n","kind":"integer","required":true})", R"({"n":2.0})", "passes"},
      {R"({"name":"n","kind":"integer","required":true})", R"({"n":-3})", "passes"},
      {R"({"name":"n","kind":"integer","required":true})", R"({"n":"2"})",
       "field 'n' for probe/3: expected integer, got string"},
      {R"({"name":"n","kind":"number","required":true})", R"({"n":true})",
       "field 'n' for probe/3: expected number, got boolean"},
      {R"({"name":"s","kind":"string","required":true})", R"({"s":["a"]})",
       "field 's' for probe/3: expected string, got object"},
      {R"({"name":"s","kind":"string","required":false})", R"({"s":null})", "passes"},
      {R"({"name":"b","kind":"boolean","required":true})", R"({"b":"true"})",
       "field 'b' for probe/3: expected boolean, got string"},
      {R"({"name":"o","kind":"object","required":true})", R"({"o":[]})",
       "field 'o' for probe/3: expected object, got array"},
      {R"({"name":"o","kind":"object","required":true})", R"({"o":1})",
       "field 'o' for probe/3: expected object, got number"},
      {R"({"name":"a","kind":"array","required":true})", R"({"a":{}})",
       "field 'a' for probe/3: expected array, got object"},
      {R"({"name":"e","kind":"enum","enum":["open","accepted"],"required":true})", R"({"e":"closed"})",
       "field 'e' for probe/3: value 'closed' not in enum [open, accepted]"},
      {R"({"name":"e","kind":"enum","enum":["open",7,""],"required":true})", R"({"e":""})", "passes"},
      {R"({"name":"e","kind":"enum","enum":["open",7],"required":true})", R"({"e":"7"})",
       "field 'e' for probe/3: value '7' not in enum [open]"},
      {R"({"name":"e","kind":"enum","enum":[],"required":true})", R"({"e":"open"})",
       "field 'e' for probe/3: value 'open' not in enum []"},
      {R"({"name":"e","kind":"enum","required":true})", R"({"e":"open"})",
       "field 'e' for probe/3: value 'open' not in enum []"},
      {R"({"name":"e","kind":"enum","enum":["1"],"required":true})", R"({"e":1})",
       "field 'e' for probe/3: expected enum string, got number"},
      {R"({"name":"x","kind":"prose","required":true})", R"({"x":5})", "passes"},
      {R"({"name":"x","kind":7,"required":true})", R"({"x":5})", "passes"},
      {R"({"kind":"string","required":true})", R"({"":5})",
       "field '' for probe/3: expected string, got number"},
  };
  // The brackets turn the single descriptor into the array that probe_schema expects.
  for (const Case& c : cases) {
    EXPECT_EQ(check("[" + std::string(c.descriptor) + "]", c.row), c.answer)
        << c.descriptor << " / " << c.row;
  }

  // Both fields are wrong in the first row, which lists b before a. The answer names a, since the
  // descriptors set the order and not the row. The second row shows that a member with no
  // descriptor is ignored.
  const std::string_view two = R"([{"name":"a","kind":"string","required":true},
                                   {"name":"b","kind":"string","required":true}])";
  EXPECT_EQ(check(two, R"({"b":1,"a":2})"), "field 'a' for probe/3: expected string, got number");
  EXPECT_EQ(check(two, R"({"b":"x","a":"y","other":[1]})"), "passes");
}

TEST(FieldKinds, NamesMatchExactlyAndKeepTheirOrder) {
  // The position in this list must equal the numeric value of the kind: "string" is 0 and "enum"
  // is 7. A new kind needs a place here and a higher loop limit.
  const char* names[] = {"string", "integer", "number", "boolean",
                         "object", "array",   "iso8601", "enum"};
  for (int i = 0; i < 8; ++i) {
    auto kind = parse_field_kind(names[i]);
    ASSERT_TRUE(kind.has_value()) << names[i];
    EXPECT_EQ(static_cast<int>(*kind), i);
    EXPECT_EQ(field_kind_name(*kind), names[i]);
  }
  // There is no folding of case, no short form and no default: a name that does not match exactly
  // gives no kind.
  EXPECT_EQ(parse_field_kind("String"), std::nullopt);
  EXPECT_EQ(parse_field_kind("int"), std::nullopt);
  EXPECT_EQ(parse_field_kind(""), std::nullopt);
}

// This is not JavaScript truthiness: zero, false and an empty list count as set, although empty
// text does not.
TEST(FieldIsSet, OnlyAbsentNullAndEmptyTextAreUnset) {
  json::object row = js::parse_json_object(
                         R"({"zero":0,"no":false,"empty":"","null":null,"list":[],"text":"a"})")
                         .value();
  // The form with one argument takes a null pointer as an absent field; the form with a row looks
  // the member up by name.
  EXPECT_FALSE(field_is_set(nullptr));
  EXPECT_FALSE(field_is_set(row, "missing"));
  EXPECT_FALSE(field_is_set(row, "null"));
  EXPECT_FALSE(field_is_set(row, "empty"));
  EXPECT_TRUE(field_is_set(row, "zero"));
  EXPECT_TRUE(field_is_set(row, "no"));
  EXPECT_TRUE(field_is_set(row, "list"));
  EXPECT_TRUE(field_is_set(row, "text"));
}

}  // namespace
}  // namespace ovik_kl::core::schemas
