#include "connectors/email/gmail_batch.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "connectors/email/tests/gmail_batch_support.hpp"

namespace zelto::email::testing {
namespace {

namespace json = boost::json;

bool has_boundary_shape(std::string_view boundary) {
  if (!boundary.starts_with("batch_") || boundary.size() != 6 + 36) return false;
  for (std::size_t i = 6; i < boundary.size(); ++i) {
    const std::size_t at = i - 6;
    const char c = boundary[i];
    if (at == 8 || at == 13 || at == 18 || at == 23) {
      if (c != '-') return false;
    } else if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) {
      return false;
    }
  }
  return true;
}

std::string read_failure_line(const ReadFailure& failure) {
  return failure.id + " " + std::to_string(failure.status) + " " + (failure.transient ? "transient" : "final") + " " +
         failure.reason.value_or("<none>");
}

// "messages [ids] failures [lines]" of a batch read, or the failure line.
std::string batch_read_summary(const std::expected<BatchRead, SourceError>& read) {
  if (!read) return source_error_line(read.error());
  std::string out = "messages [";
  for (const ReadMessage& message : read->messages) out += (out.back() == '[' ? "" : ",") + message.id;
  out += "] failures [";
  for (const ReadFailure& failure : read->failures) out += (out.back() == '[' ? "" : "; ") + read_failure_line(failure);
  return out + "]";
}

std::string batch_hello_message(std::string_view id) {
  return plain_message(id, {{"From", "Ann <ann@example.org>"}, {"Subject", "hello"}}, "Hello " + std::string(id));
}

TEST(GmailBatch, NoIdsSendNothingAndGiveTwoEmptyLists) {
  MailboxFixture f;
  const auto read = run_gmail_task(batch_get(f.client(), {}));
  ASSERT_TRUE(read.has_value());
  EXPECT_EQ(*read, BatchRead{});
  EXPECT_EQ(f.server.request_count(), 0u);
}

TEST(GmailBatch, TheRequestCarriesEachIdUnchangedInItsContentIdAndEncodedInItsPath) {
  MailboxFixture f;
  ASSERT_TRUE(run_gmail_task(batch_get(f.client(), {"a/b"})).has_value());
  ASSERT_TRUE(run_gmail_task(batch_get(f.client(), {"a", "b"})).has_value());

  const auto batches = f.routes.batch_requests();
  ASSERT_EQ(batches.size(), 2u);
  const std::string first = request_boundary(batches[0]);
  const std::string second = request_boundary(batches[1]);
  EXPECT_TRUE(has_boundary_shape(first)) << first;
  EXPECT_TRUE(has_boundary_shape(second)) << second;
  EXPECT_NE(first, second);
  for (const auto& request : batches) {
    EXPECT_EQ(request.method, "POST");
    EXPECT_EQ(request.target, "/batch/gmail/v1");
    EXPECT_EQ(recorded_header(request, "authorization"), "Bearer tok-1");
    EXPECT_EQ(recorded_header(request, "content-type"), "multipart/mixed; boundary=" + request_boundary(request));
  }
  EXPECT_EQ(batches[0].body, "--" + first +
                                 "\r\nContent-Type: application/http\r\nContent-ID: <a/b>\r\n\r\n"
                                 "GET /gmail/v1/users/me/messages/a%2Fb?format=full\r\n\r\n--" +
                                 first + "--\r\n");
  EXPECT_EQ(batches[1].body, "--" + second +
                                 "\r\nContent-Type: application/http\r\nContent-ID: <a>\r\n\r\n"
                                 "GET /gmail/v1/users/me/messages/a?format=full\r\n\r\n--" +
                                 second +
                                 "\r\nContent-Type: application/http\r\nContent-ID: <b>\r\n\r\n"
                                 "GET /gmail/v1/users/me/messages/b?format=full\r\n\r\n--" +
                                 second + "--\r\n");
  EXPECT_EQ(batch_request_body("B", {}), "\r\n--B--\r\n");
}

TEST(GmailBatch, EachIdGetsItsMessageOrItsFailureInRequestOrder) {
  MailboxFixture f;
  f.routes.push_batch(batch_answer(
      [](const std::vector<std::string>&) {
        return std::vector<AnswerPart>{
            part_for("c", 503, ""),
            part_for("a", 200, batch_hello_message("a")),
            part_for("b", 404, R"({"error":{"code":404,"message":"Requested entity was not found."}})"),
            part_for("e", 403, R"({"error":{"errors":[{"reason":"rateLimitExceeded"}],"code":403}})"),
        };
      },
      "gmail_own_boundary"));
  const auto read = run_gmail_task(batch_get(f.client(), {"a", "b", "c", "d", "e"}));
  EXPECT_EQ(batch_read_summary(read),
            "messages [a] failures [b 404 final <none>; c 503 transient <none>; d 502 transient <none>; "
            "e 403 transient rateLimitExceeded]");
  ASSERT_TRUE(read.has_value());
  ASSERT_EQ(read->messages.size(), 1u);
  EXPECT_EQ(read->messages[0].text, "Hello a");
}

TEST(GmailBatch, ThroughTheMailboxFailuresReadAsHttpStatusAndReason) {
  MailboxFixture f;
  f.routes.push_batch(batch_answer([](const std::vector<std::string>&) {
    return std::vector<AnswerPart>{
        {"response-b", "HTTP/1.1 404 Not Found", "{}"},
        part_for("c", 503, ""),
        part_for("e", 403, R"({"error":{"errors":[{"reason":"rateLimitExceeded"}]}})"),
    };
  }));
  const auto batch = run_gmail_task(f.mailbox->read_batch({"b", "c", "d", "e"}));
  ASSERT_TRUE(batch.has_value());
  EXPECT_EQ(batch->failures, (std::vector<MailFailure>{{"b", "HTTP 404 ", false},
                                                       {"c", "HTTP 503 ", true},
                                                       {"d", "HTTP 502 ", true},
                                                       {"e", "HTTP 403 rateLimitExceeded", true, true}}));
  EXPECT_TRUE(batch->items.empty());
}

TEST(GmailBatch, AnAnswerWithoutBoundaryFailsTheCall) {
  MailboxFixture f;
  f.routes.push_batch([](const RecordedRequest&) { return gmail_json_answer(200, "{}"); });
  EXPECT_EQ(batch_read_summary(run_gmail_task(batch_get(f.client(), {"a"}))),
            "Other: Gmail batch response carries no multipart boundary (application/json; charset=UTF-8)");
}

TEST(GmailBatch, AWholeAnswerIsClassifiedLikeAnyGmailAnswer) {
  MailboxFixture f;
  LogRecorder log;
  f.routes.push_batch([](const RecordedRequest&) { return gmail_json_answer(429, "{}"); });
  EXPECT_EQ(batch_read_summary(run_gmail_task(batch_get(f.client(), {"a"}))),
            "Unavailable: the source did not answer (HTTP 429 on batch messages.get)");
  EXPECT_EQ(log.lines(),
            std::vector<std::string>{"info gmail batch messages.get: HTTP 429; reporting it to the caller"});

  // A 401 of the whole answer sends the same body, boundary included, once more.
  f.routes.push_batch([](const RecordedRequest&) { return gmail_json_answer(401, "{}"); });
  EXPECT_EQ(batch_read_summary(run_gmail_task(batch_get(f.client(), {"a"}))),
            "messages [] failures [a 200 final "
            "unreadable message JSON]");
  const auto batches = f.routes.batch_requests();
  ASSERT_EQ(batches.size(), 3u);
  EXPECT_EQ(batches[2].body, batches[1].body);
  EXPECT_EQ(recorded_header(batches[1], "authorization"), "Bearer tok-1");
  EXPECT_EQ(recorded_header(batches[2], "authorization"), "Bearer tok-2");
}

TEST(GmailBatch, OnlyTheIdsThatAnswered401GoInOneSecondBatch) {
  struct RetryCase {
    std::string name;
    std::vector<AnswerPart> second_parts;
    std::string expected;
  };
  const std::vector<RetryCase> cases = {
      {"200", {part_for("a", 200, batch_hello_message("a"))}, "messages [a,b] failures []"},
      {"401 again", {part_for("a", 401, "{}")}, "Expired: Gmail refused a refreshed token on messages.get"},
      {"missing", {part_for("b", 200, batch_hello_message("b"))}, "messages [b] failures [a 502 transient <none>]"},
  };
  for (const RetryCase& c : cases) {
    MailboxFixture f;
    f.routes.push_batch(batch_answer([](const std::vector<std::string>&) {
      return std::vector<AnswerPart>{part_for("a", 401, R"({"error":{"code":401}})"),
                                     part_for("b", 200, batch_hello_message("b"))};
    }));
    f.routes.push_batch(batch_answer([parts = c.second_parts](const std::vector<std::string>&) { return parts; }));
    EXPECT_EQ(batch_read_summary(run_gmail_task(batch_get(f.client(), {"a", "b"}))), c.expected) << c.name;
    const auto batches = f.routes.batch_requests();
    ASSERT_EQ(batches.size(), 2u) << c.name;
    EXPECT_EQ(requested_ids(batches[1]), std::vector<std::string>{"a"}) << c.name;
    EXPECT_EQ(recorded_header(batches[1], "authorization"), "Bearer tok-2") << c.name;
    EXPECT_EQ(f.routes.token_requests().size(), 2u) << c.name;
  }
}

TEST(GmailBatch, AMissingPermissionOfAnyPartFailsTheCall) {
  MailboxFixture f;
  f.routes.push_batch(batch_answer([](const std::vector<std::string>&) {
    return std::vector<AnswerPart>{
        part_for("a", 200, batch_hello_message("a")),
        part_for("b", 403, R"({"error":{"errors":[{"reason":"insufficientPermissions"}]}})")};
  }));
  EXPECT_EQ(batch_read_summary(run_gmail_task(batch_get(f.client(), {"a", "b"}))),
            "PermissionMissing: Gmail authorization failed (403: insufficientPermissions) on messages.get");
}

TEST(GmailBatch, WithheldAndUnreadableMessagesAreFailuresOfTheirIds) {
  const auto labelled = [](std::vector<std::string> labels) {
    return message_json("m", leaf_part("text/plain", "x"), std::move(labels));
  };
  const auto failure_of = [](const std::expected<ReadMessage, ReadFailure>& read) {
    return read ? "read " + read->id : read_failure_line(read.error());
  };
  EXPECT_EQ(failure_of(read_message("m", PartAnswer{200, labelled({"DRAFT", "INBOX", "CATEGORY_SOCIAL"})})),
            "m 200 final withheld: DRAFT, CATEGORY_SOCIAL");
  EXPECT_EQ(failure_of(read_message("m", PartAnswer{200, labelled({"INBOX", "CATEGORY_PROMOTIONS", "SPAM"})})),
            "m 200 final withheld: CATEGORY_PROMOTIONS, SPAM");
  EXPECT_EQ(failure_of(read_message("m", PartAnswer{200, labelled({"INBOX", "CATEGORY_PERSONAL", "spam"})})), "read m");
  EXPECT_EQ(failure_of(read_message("asked", PartAnswer{200, R"({"id":"m"})"})),
            "asked 200 final unreadable message JSON");
  EXPECT_EQ(failure_of(read_message("asked", PartAnswer{200, ""})), "asked 200 final unreadable message JSON");
}

TEST(GmailBatch, AMessageKeepsItsTopLevelHeadersAndItsReceiveTime) {
  const HeaderList headers = {{"from", "Ann <ann@example.org>"},
                              {"TO", "bo@example.org"},
                              {"To", "second@example.org"},
                              {"Subject", "Plan"},
                              {"List-Id", ""},
                              {"list-unsubscribe", "<mailto:u@example.org>"},
                              {"Precedence", "list"},
                              {"Auto-Submitted", "auto-generated"},
                              {"List-Post", "<mailto:dev@example.org>"},
                              {"X-Google-Group-Id", "123"}};
  json::object payload =
      multi_part("multipart/mixed", {leaf_part("text/plain", "body", {{"Cc", "nested@example.org"}})}, headers);
  const auto read = read_message("m", PartAnswer{200, message_json("m", payload, {"INBOX"}, "1740218707123")});
  ASSERT_TRUE(read.has_value());
  ReadMessage expected;
  expected.id = "m";
  expected.thread_id = "t-m";
  expected.from = "Ann <ann@example.org>";
  expected.to = "bo@example.org";
  expected.subject = "Plan";
  expected.text = "body";
  expected.date = "2025-02-22T10:05:07.123Z";
  expected.list_unsubscribe = "<mailto:u@example.org>";
  expected.precedence = "list";
  expected.auto_submitted = "auto-generated";
  expected.list_post = "<mailto:dev@example.org>";
  expected.google_group_id = "123";
  EXPECT_EQ(*read, expected);

  struct DateCase {
    std::string internal_date;
    std::string date;
  };
  for (const DateCase& c : std::vector<DateCase>{{"+5", "1970-01-01T00:00:00.005Z"},
                                                 {"-1", "1969-12-31T23:59:59.999Z"},
                                                 {"", "1970-01-01T00:00:00.000Z"},
                                                 {"12.5", "1970-01-01T00:00:00.000Z"},
                                                 {"+-5", "1970-01-01T00:00:00.000Z"},
                                                 {"99999999999999999999", "1970-01-01T00:00:00.000Z"}}) {
    const auto dated =
        read_message("m", PartAnswer{200, message_json("m", leaf_part("text/plain", ""), {}, c.internal_date)});
    ASSERT_TRUE(dated.has_value());
    EXPECT_EQ(dated->date, c.date) << c.internal_date;
  }
  const auto bare = read_message("m", PartAnswer{200, R"({"id":"m","threadId":"t"})"});
  ASSERT_TRUE(bare.has_value());
  EXPECT_EQ(bare->date, "1970-01-01T00:00:00.000Z");
  EXPECT_EQ(bare->text, "");
  EXPECT_EQ(bare->from, "");
}

TEST(GmailBatch, TheBodyIsThePlainPartsElseTheHtmlPartsAsTextElseThePayloadData) {
  struct BodyCase {
    std::string name;
    json::object payload;
    std::string text;
  };
  const std::vector<BodyCase> cases = {
      {"alternative",
       multi_part("multipart/alternative",
                  {leaf_part("text/plain", "plain text"), leaf_part("text/html", "<p>html</p>")}),
       "plain text"},
      {"two plain", multi_part("multipart/mixed", {leaf_part("text/plain", "one"), leaf_part("text/plain", "two")}),
       "one\n\ntwo"},
      {"attachment",
       multi_part("multipart/mixed",
                  {leaf_part("text/plain", "body"),
                   leaf_part("text/plain", "attached", {{"Content-Disposition", "attachment; filename=\"a.txt\""}}),
                   leaf_part("TEXT/PLAIN", "also attached", {{"content-disposition", "  ATTACHMENT"}}),
                   leaf_part("text/plain", "inline", {{"Content-Disposition", "inline"}})}),
       "body\n\ninline"},
      {"html only", leaf_part("text/html", "<p>Hello</p><p>World</p>"), "Hello\nWorld"},
      {"two html",
       multi_part("multipart/mixed", {leaf_part("text/html", "a &amp; b"), leaf_part("text/HTML", "<b>c</b>")}),
       "a & b\n\nc"},
      // Children are searched under every part, depth first, a part before its children.
      {"nested",
       multi_part("multipart/mixed", {multi_part("multipart/related", {multi_part("multipart/alternative",
                                                                                  {leaf_part("Text/Plain", "deep")})}),
                                      leaf_part("text/plain", "after")}),
       "deep\n\nafter"},
      {"payload data", leaf_part("application/octet-stream", "raw <p>kept</p>"), "raw <p>kept</p>"},
      {"nothing", multi_part("multipart/mixed", {leaf_part("image/png", "png")}), ""},
  };
  for (const BodyCase& c : cases) {
    const auto read = read_message("m", PartAnswer{200, message_json("m", c.payload)});
    ASSERT_TRUE(read.has_value()) << c.name;
    EXPECT_EQ(read->text, c.text) << c.name;
  }
}

TEST(GmailBatch, BodyDataIsStrictBase64InEitherAlphabet) {
  struct DecodeCase {
    std::string data;
    std::string text;
  };
  const std::vector<DecodeCase> cases = {
      {"SGVsbG8", "Hello"},
      {"SGVsbG8=", "Hello"},
      {"SGVsbA", "Hell"},
      {"SGVsbA==", "Hell"},
      {"SGVsbA=", "Hell"},
      {"w6k", "\u00e9"},
      {"", ""},
      {"QUJD", "ABC"},
      {"SGVsb", ""},      // a length that leaves 1 over four never decodes
      {"SGVsbB", ""},     // bits past the last byte must be zero
      {"SGVsbG9=", ""},   // the same with one "="
      {"SGVsbA===", ""},  // more "=" than the length calls for
      {"SGV=bG8", ""},    // "=" before the end
      {"SGVs bG8", ""},   // white space is no base64
      {"SGVs\nbG8", ""},
      {"-_-_", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // bytes FB FF BF are no UTF-8
      {"+/+/", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"PDw_Pz4-", "<<?\?>>"},  // "_" and "-" are "/" and "+" of the standard alphabet
      {"PDw/Pz4+", "<<?\?>>"},
      {"YWI_Pn4", "ab?>~"},
  };
  for (const DecodeCase& c : cases) EXPECT_EQ(decode_body_data(c.data), c.text) << c.data;
}

TEST(GmailBatch, TheAnswerBoundaryIsCutTrimmedAndUnquoted) {
  struct BoundaryCase {
    std::string content_type;
    std::optional<std::string> boundary;
  };
  const std::vector<BoundaryCase> cases = {
      {"multipart/mixed; boundary=batch_abc", "batch_abc"},
      {"multipart/mixed; boundary=\"batch_abc\"", "batch_abc"},
      {"multipart/mixed; boundary= \"b c\" ; charset=x", "b c"},
      {"multipart/mixed; boundary=\"\"q\"\"", "q"},
      {"multipart/mixed; boundary=a boundary=b", "a"},
      {"multipart/mixed; charset=x", std::nullopt},
      {"", std::nullopt},
  };
  for (const BoundaryCase& c : cases) EXPECT_EQ(answer_boundary(c.content_type), c.boundary) << c.content_type;
}

TEST(GmailBatch, TheAnswerSplitReadsEachNamedPartOnce) {
  const std::string body =
      "preamble, not read\r\n"
      "--B\r\n"
      "content-id:   <response-x extra>\r\n\r\nHTTP/1.1 200 OK\r\n\r\n  {\"a\":1}  \r\n"
      // The status comes from the first HTTP/ line whose second word is a number.
      "--B\r\n  Content-ID: response-y\r\r\nHTTP/x\r\nHTTP/1.1 abc\r\nHTTP/1.1 +404 Not Found\r\r\n"
      "Content-Type: json\r\n\r\n{\"y\":2}\r\n"
      "--B\nContent-ID: <other-z>\nHTTP/1.1 200 OK\r\n\r\n{}\r\n"
      "--B\r\nContent-ID: <response-nohttp>\r\n\r\n{}\r\n"
      "--B\r\nContent-ID: <response-w>\r\nHTTP/1.1 200 OK\r\n\r\n{}\r\n"
      // A later part of an id replaces the earlier one; without a CRLF blank line the
      // body is empty.
      "--B\r\nContent-ID: <response-x>\r\nHTTP/1.1 201 Created\n\nno body\r\n"
      "--B--\r\n"
      "--B\r\nContent-ID: <response-after>\r\nHTTP/1.1 200 OK\r\n\r\n{}\r\n";
  bool whole = false;
  const BatchAnswer answer = split_batch_answer(body, "B", &whole);
  EXPECT_EQ(answer, (BatchAnswer{{"x", {201, ""}}, {"y", {404, "{\"y\":2}"}}, {"w", {200, "{}"}}}));
  EXPECT_TRUE(whole);
  EXPECT_EQ(split_batch_answer("no delimiter at all", "B", &whole), BatchAnswer{});
  EXPECT_FALSE(whole);
  // A status line at the very end has no line feed after it, so it gives no status.
  EXPECT_EQ(split_batch_answer("--B\r\nContent-ID: <response-v>\r\nHTTP/1.1 200", "B", &whole), BatchAnswer{});
  EXPECT_FALSE(whole);
  // Without its closing delimiter an answer is cut, even after a whole last part.
  EXPECT_EQ(split_batch_answer("--B\r\nContent-ID: <response-v>\r\nHTTP/1.1 200 OK\r\n\r\n{}\r\n--B", "B", &whole),
            (BatchAnswer{{"v", {200, "{}"}}}));
  EXPECT_FALSE(whole);
  split_batch_answer("--B\r\nContent-ID: <response-v>\r\nHTTP/1.1 200 OK\r\n\r\n{}\r\n--B--", "B", &whole);
  EXPECT_TRUE(whole);
}

TEST(GmailBatch, ACutAnswerKeepsThePartsThatReadAndAsksTheRestAgainInHalves) {
  struct CutCase {
    std::string name;
    std::vector<std::string> ids;
    // The first batch's script; the batches after it are answered by `later`.
    BatchScript first;
    BatchScript later;
    std::vector<std::vector<std::string>> batches;
    std::string read;
  };
  const BatchScript hello = message_answers(batch_hello_message);
  // The reader refuses a message without its threadId, however often it is asked.
  const BatchScript refused_a = message_answers(
      [](std::string_view id) { return id == "a" ? std::string(R"({"id":"a"})") : batch_hello_message(id); });
  const BatchScript no_part = [](const RecordedRequest& request) {
    return ScriptedAnswer{.status = 200,
                          .headers = {{"Content-Type", "multipart/mixed; boundary=" + request_boundary(request)}},
                          .body = ""};
  };
  const std::vector<CutCase> cases = {
      {"cut once inside its second part",
       {"a", "b", "c", "d"},
       cut_inside("b", hello),
       hello,
       {{"a", "b", "c", "d"}, {"b", "c"}, {"d"}},
       "messages [a,b,c,d] failures []"},
      {"no part at all",
       {"a", "b", "c"},
       no_part,
       hello,
       {{"a", "b", "c"}, {"a", "b"}, {"c"}},
       "messages [a,b,c] failures []"},
      // The mail is asked alone, and its answer is cut every time.
      {"cut whenever one id is asked",
       {"a", "b", "c", "d", "e"},
       cut_inside("c", hello),
       cut_inside("c", hello),
       {{"a", "b", "c", "d", "e"}, {"c", "d"}, {"c"}, {"d"}, {"e"}},
       "messages [a,b,d,e] failures [c 502 transient the source's answer was cut]"},
      // A refusal in a cut answer may be the cut's doing; only a whole answer sets it aside.
      {"a refused part before the cut",
       {"a", "b"},
       cut_inside("b", refused_a),
       refused_a,
       {{"a", "b"}, {"a"}, {"b"}},
       "messages [b] failures [a 200 final unreadable message JSON]"},
      // A whole answer with a refused part is not asked again.
      {"a whole answer with a refused part", {"a", "b"}, refused_a, refused_a, {{"a", "b"}},
       "messages [b] failures [a 200 final unreadable message JSON]"},
  };
  for (const CutCase& c : cases) {
    MailboxFixture f;
    f.routes.push_batch(c.first);
    f.routes.set_batch_default(c.later);
    EXPECT_EQ(batch_read_summary(run_gmail_task(batch_get(f.client(), c.ids))), c.read) << c.name;
    std::vector<std::vector<std::string>> batches;
    for (const RecordedRequest& request : f.routes.batch_requests()) batches.push_back(requested_ids(request));
    EXPECT_EQ(batches, c.batches) << c.name;
  }

  // Through the mailbox the cut id is a transient failure that names the cut.
  MailboxFixture f;
  f.routes.set_batch_default(cut_inside("c", hello));
  const auto batch = run_gmail_task(f.mailbox->read_batch({"b", "c"}));
  ASSERT_TRUE(batch.has_value());
  EXPECT_EQ(batch->failures, (std::vector<MailFailure>{{.id = "c",
                                                       .reason = "the source's answer was cut",
                                                       .transient = true,
                                                       .throttled = false,
                                                       .cut = true}}));
  ASSERT_EQ(batch->items.size(), 1u);
}

TEST(GmailBatch, AnAnswerOfMoreThanEightMebibytesIsRead) {
  MailboxFixture f;
  const std::string text(450 * 1024, 'q');
  f.routes.push_batch(batch_answer([&text](const std::vector<std::string>& ids) {
    std::vector<AnswerPart> parts;
    for (const std::string& id : ids) parts.push_back(part_for(id, 200, plain_message(id, {}, text)));
    return parts;
  }));
  std::vector<std::string> ids;
  for (int i = 0; i < 20; ++i) ids.push_back("m" + std::to_string(i));
  const auto read = run_gmail_task(batch_get(f.client(), ids));
  ASSERT_TRUE(read.has_value()) << source_error_line(read.error());
  ASSERT_EQ(read->messages.size(), 20u);
  EXPECT_TRUE(read->failures.empty());
  for (std::size_t i = 0; i < ids.size(); ++i) {
    EXPECT_EQ(read->messages[i].id, ids[i]);
    EXPECT_EQ(read->messages[i].text, text);
  }
}

}  // namespace
}  // namespace zelto::email::testing
