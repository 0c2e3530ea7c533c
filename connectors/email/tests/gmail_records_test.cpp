#include "connectors/email/gmail_records.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace zelto::email {
namespace {

// A MIME tree `levels` deep: the root part, then one child per level below it.
std::string nested_parts(std::size_t levels) {
  std::string text = R"({"id":"a","threadId":"t","payload":)";
  for (std::size_t i = 1; i < levels; ++i) text += R"({"mimeType":"multipart/mixed","parts":[)";
  text += R"({"mimeType":"text/plain","body":{"size":1,"data":"eA"}})";
  for (std::size_t i = 1; i < levels; ++i) text += "]}";
  return text + "}";
}

std::size_t tree_depth(const GmailPart& part) {
  std::size_t deepest = 0;
  if (part.parts) {
    for (const GmailPart& child : *part.parts) deepest = std::max(deepest, tree_depth(child));
  }
  return deepest + 1;
}

struct GmailRecordCase {
  std::string name;
  std::string text;
  bool reads;
};

TEST(GmailRecords, MessagesReadOrFailWhole) {
  const std::vector<GmailRecordCase> cases = {
      {"ids only", R"({"id":"a","threadId":"t"})", true},
      {"positional", R"(["a","t",null,null,null])", true},
      {"positional, too short", R"(["a"])", false},
      {"positional, too long", R"(["a","t",null,null,null,null])", false},
      {"id twice", R"({"id":"a","threadId":"t","id":"b"})", false},
      {"unknown key twice", R"({"id":"a","threadId":"t","snippet":"x","snippet":"y"})", false},
      {"threadId null", R"({"id":"a","threadId":null})", false},
      {"threadId missing", R"({"id":"a"})", false},
      {"id a number", R"({"id":1,"threadId":"t"})", false},
      {"unknown keys skipped",
       R"({"id":"a","snippet":"hi","sizeEstimate":12,"extra":{"deep":[1,{"x":null}]},"threadId":"t"})", true},
      {"unknown key with a broken value", R"({"id":"a","threadId":"t","snippet":[1,}")", false},
      {"header without value", R"({"id":"a","threadId":"t","payload":{"headers":[{"name":"From"}]}})", false},
      {"header value null", R"({"id":"a","threadId":"t","payload":{"headers":[{"name":"From","value":null}]}})", false},
      {"body with only a size", R"({"id":"a","threadId":"t","payload":{"body":{"size":0}}})", true},
      {"label not a text", R"({"id":"a","threadId":"t","labelIds":["INBOX",5]})", false},
      {"labelIds null", R"({"id":"a","threadId":"t","labelIds":null})", true},
      {"payload a string", R"({"id":"a","threadId":"t","payload":"p"})", false},
      {"internalDate a number", R"({"id":"a","threadId":"t","internalDate":1700000000000})", false},
      {"not a record", R"("a")", false},
      {"trailing line feed", "{\"id\":\"a\",\"threadId\":\"t\"}\n", true},
      {"trailing white space", "{\"id\":\"a\",\"threadId\":\"t\"} \r\n\t", true},
      {"second value", "{\"id\":\"a\",\"threadId\":\"t\"}\n{}", false},
      {"MIME tree 10 deep", nested_parts(10), true},
      {"MIME tree 63 deep", nested_parts(63), true},
      {"MIME tree 64 deep", nested_parts(64), false},
      {"MIME tree 70 deep", nested_parts(70), false},
  };
  for (const auto& c : cases) {
    const auto message = read_gmail_message(c.text);
    EXPECT_EQ(message.has_value(), c.reads) << c.name << ": " << (message ? "read" : message.error());
  }
}

TEST(GmailRecords, AMessageReadsIntoItsRecords) {
  const auto message = read_gmail_message(R"({
    "id": "18c", "threadId": "18a", "labelIds": ["INBOX", "CATEGORY_UPDATES"], "snippet": "Hi",
    "internalDate": "1709164800000", "sizeEstimate": 4096, "historyId": "99",
    "payload": {
      "partId": "", "mimeType": "multipart/alternative", "filename": "",
      "headers": [{"name": "From", "value": "Ann <ann@example.org>"}, ["Subject", "Plans"]],
      "body": {"size": 0},
      "parts": [
        {"mimeType": "text/plain", "body": {"size": 5, "data": "SGVsbG8"}},
        ["text/html", null, ["PGI-SGk8L2I-"], null]
      ]
    }
  })");
  ASSERT_TRUE(message) << message.error();
  const GmailMessage expected{
      .id = "18c",
      .thread_id = "18a",
      .internal_date = "1709164800000",
      .label_ids = std::vector<std::string>{"INBOX", "CATEGORY_UPDATES"},
      .payload = GmailPart{
          .mime_type = "multipart/alternative",
          .headers = std::vector<GmailHeader>{{"From", "Ann <ann@example.org>"}, {"Subject", "Plans"}},
          .body = GmailBody{},
          .parts = std::vector<GmailPart>{
              {.mime_type = "text/plain", .headers = std::nullopt, .body = GmailBody{"SGVsbG8"}, .parts = std::nullopt},
              {.mime_type = "text/html",
               .headers = std::nullopt,
               .body = GmailBody{"PGI-SGk8L2I-"},
               .parts = std::nullopt},
          }}};
  EXPECT_EQ(*message, expected);

  const auto bare = read_gmail_message(R"(["a","t",null,null,null])");
  ASSERT_TRUE(bare);
  EXPECT_EQ(*bare, (GmailMessage{.id = "a",
                                 .thread_id = "t",
                                 .internal_date = std::nullopt,
                                 .label_ids = std::nullopt,
                                 .payload = std::nullopt}));
}

TEST(GmailRecords, TheDeepestTreeThatReadsIsWholeAndAFailureSaysWhy) {
  const auto deep = read_gmail_message(nested_parts(63));
  ASSERT_TRUE(deep) << deep.error();
  EXPECT_EQ(tree_depth(*deep->payload), 63u);
  EXPECT_EQ(read_gmail_message(R"({"id":"a","threadId":"t","id":"b"})").error(), "duplicate field `id` at byte 28");
  EXPECT_EQ(read_gmail_message(R"({"id":"a"})").error(), "missing field `threadId`");
  EXPECT_EQ(read_gmail_message(R"({"id":"a","threadId":null})").error(), "invalid type: null, expected a string");
  EXPECT_EQ(read_gmail_message(R"(["a"])").error(), "invalid length 1, expected a message of 5 elements");
  EXPECT_EQ(read_gmail_message(nested_parts(64)).error().substr(0, 24), "recursion limit exceeded");
}

}  // namespace
}  // namespace zelto::email
