// The "Message" record of a mail item: both forms of the nested records and of the
// enumerations, and which of the three failures a text gets.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <boost/json/value.hpp>

#include "connectors/runner/mail_item_record.hpp"

namespace zelto::runner {
namespace {

using email::MailItem;
using email::Role;
using Kind = MailItemTextError::Kind;

// Fills the nine keys that the texts below spell out, including the optional thread id and list
// address, so a reader that drops or swaps one breaks the comparison. The capitals in Ann's handle
// must come back as written.
MailItem full_mail_item() {
  MailItem item;
  item.kind = "email";
  item.label = "Launch";
  item.content = "From: Ann\n\nThe launch moved.";
  item.sent_at = "2025-02-22T10:05:07.123Z";
  item.participants = {{"Ann@X.example", Role::from}, {"bo@y.example", Role::to}, {"cy@z.example", Role::cc}};
  item.thread_key = "t1";
  item.message_class = email::MessageClass::human;
  item.source_ref = email::SourceRef{"gmail", "m1", std::string("t1")};
  item.list = email::ListMark{"team.example", std::string("team@example")};
  return item;
}

TEST(MailItemRecord, TheObjectAndTheArrayFormsReadTheSameItem) {
  const MailItem full = full_mail_item();
  const std::vector<std::string> texts{
      R"({"kind":"email","label":"Launch","content":"From: Ann\n\nThe launch moved.",)"
      R"("sentAt":"2025-02-22T10:05:07.123Z","participants":[{"handle":"Ann@X.example","role":"from"},)"
      R"({"handle":"bo@y.example","role":"to"},{"handle":"cy@z.example","role":"cc"}],"threadKey":"t1",)"
      R"("class":"human","sourceRef":{"provider":"gmail","id":"m1","threadId":"t1"},)"
      R"("list":{"id":"team.example","address":"team@example"}})",
      // Keys in another order, unknown keys at every level, the array and unit forms.
      R"( {"list":["team.example","team@example"],"x":{"kind":1},"class":{"human":null},)"
      R"("sourceRef":["gmail","m1","t1"],"threadKey":"t1","participants":[["Ann@X.example","from"],)"
      R"({"role":{"to":null},"handle":"bo@y.example","note":[1]},["cy@z.example",{"cc":null}]],)"
      R"("sentAt":"2025-02-22T10:05:07.123Z","content":"From: Ann\n\nThe launch moved.","label":"Launch",)"
      R"("kind":"email"} )",
  };
  for (const std::string& text : texts) {
    SCOPED_TRACE(text);
    auto item = read_mail_item_text(text);
    // The test has to stop here on failure, since *item without a value would be undefined. The
    // streamed error is evaluated only when the check fails.
    ASSERT_TRUE(item.has_value()) << item.error().text;
    EXPECT_EQ(*item, full);
  }

  // Null is "not given" for every optional key; an array may leave out a list's address
  // and give a null thread id.
  auto sparse = read_mail_item_text(
      R"({"kind":"k","label":"","content":"c","sentAt":null,"threadKey":null,"class":null,)"
      R"("sourceRef":["p","i",null],"list":["l"]})");
  ASSERT_TRUE(sparse.has_value()) << sparse.error().text;
  // sent_at, thread_key, message_class and participants keep their defaults, so a null key and a
  // key left out must both leave the field as a new item has it. The label stays unset because the
  // text gives an empty string.
  MailItem expected;
  expected.kind = "k";
  expected.content = "c";
  expected.source_ref = email::SourceRef{"p", "i", std::nullopt};
  expected.list = email::ListMark{"l", std::nullopt};
  EXPECT_EQ(*sparse, expected);
}

TEST(MailItemRecord, EachBadTextGetsItsKindOfFailure) {
  struct Case {
    std::string text;
    Kind kind;
    std::string message;
  };
  // Without braces, so that a row can add one faulty member to an otherwise readable record and
  // the failure comes from that member alone.
  const std::string base = R"("kind":"k","label":"l","content":"c")";
  // Syntax is judged first, then the outer shape, then the fields: a cut-off text with a repeated
  // key is not_json, and an array with one inside is not_object. Short arrays differ: a source
  // reference ["p","i"] fails because its third place must be there even if null, while a list
  // needs just its id.
  const std::vector<Case> cases{
      {"{" + base + R"(,"kind":"again"})", Kind::not_message, "duplicate field `kind`"},
      {"{" + base + R"(,"participants":[{"handle":"a","handle":"b","role":"to"}]})", Kind::not_message,
       "duplicate field `handle`"},
      {"{" + base + R"(,"extra":{"x":1,"x":1}})", Kind::not_message, "duplicate field `x`"},
      // A repeated key does not hide what the text is as a whole.
      {R"([{"a":1,"a":2}])", Kind::not_object, ""},
      {R"({"a":1,"a":2,)", Kind::not_json, "incomplete JSON"},
      {R"({"kind":"k"} {})", Kind::not_json, "trailing characters"},
      {"7", Kind::not_object, ""},
      {R"(["k","l","c"])", Kind::not_object, ""},
      {R"({"kind":"k","label":"l","content":null})", Kind::not_message, "invalid type: null, expected a string"},
      {"{" + base + R"(,"sentAt":5})", Kind::not_message, "invalid type: integer `5`, expected a string"},
      {"{" + base + R"(,"class":"robot"})", Kind::not_message, "unknown variant `robot`, expected one of `human`"},
      {"{" + base + R"(,"participants":[{"handle":"a","role":{"to":1}}]})", Kind::not_message,
       "invalid type: integer `1`, expected unit"},
      {"{" + base + R"(,"sourceRef":["p","i"]})", Kind::not_message,
       "invalid length 2, expected struct SourceRef with 3 elements"},
      {"{" + base + R"(,"list":[]})", Kind::not_message, "invalid length 0, expected struct ListMark with 2 elements"},
      {"{" + base + R"(,"list":["l",null,"x"]})", Kind::not_message, "invalid length 3, expected fewer elements in array"},
      {"{" + base + R"(,"sourceRef":{"provider":"p","threadId":"t"}})", Kind::not_message, "missing field `id`"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto item = read_mail_item_text(c.text);
    ASSERT_FALSE(item.has_value());
    EXPECT_EQ(item.error(), (MailItemTextError{c.kind, c.message}));
  }
}

TEST(MailItemRecord, AMessageIsAnObjectEvenWhereItsNestedRecordsMayBeArrays) {
  // The elements are kind, label and content in order, so the array form is the one thing to
  // reject. read_mail_item reports it in words, where read_mail_item_text answers the same array
  // with not_object and an empty message.
  const boost::json::value positional = boost::json::array{"k", "l", "c"};
  EXPECT_EQ(read_mail_item(positional), ReadResult<MailItem>(std::unexpected(std::string(
                                            "invalid type: sequence, expected struct Message"))));
}

}  // namespace
}  // namespace zelto::runner
