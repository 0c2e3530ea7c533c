#include "connectors/email/gmail_mailbox.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "connectors/email/mail_addresses.hpp"
#include "connectors/email/tests/gmail_batch_support.hpp"

namespace zelto::email::testing {
namespace {

ReadMessage mailbox_test_message(std::string from, std::string to, std::string cc = "", std::string text = "") {
  ReadMessage message;
  message.id = "m1";
  message.thread_id = "t1";
  message.from = std::move(from);
  message.to = std::move(to);
  message.cc = std::move(cc);
  message.subject = "s";
  message.text = std::move(text);
  message.date = "2025-02-22T10:05:07.123Z";
  return message;
}

TEST(GmailMailbox, AMailboxBecomesOneLowerCaseAddressOnAnAsciiDomain) {
  struct MailboxCase {
    std::string text;
    std::optional<std::string> address;
  };
  const std::vector<MailboxCase> cases = {
      {"Jane@Example.COM", "jane@example.com"},
      {"\"Doe, Jane\" <Jane@Example.COM>", "jane@example.com"},
      {" \t<a@b.co>\u00a0", "a@b.co"},
      {"Name <x <real@b.co> tail", "real@b.co"},  // a later "<" before any ">" starts again
      {"a <b@c.co> <d@e.co>", "b@c.co"},
      {"Ann <ann@b.co", std::nullopt},  // no ">": the whole text, which is no address
      {"a@b@c.co", "a@b@c.co"},         // judged by the part after the last "@"
      {"a@b-c.d-e.org", "a@b-c.d-e.org"},
      {"a@b.c-1", "a@b.c-1"},
      {"a@\u212Aelvin.org", "a@kelvin.org"},  // the Kelvin sign lowers to an ASCII k
      {"\u0130@x.org", "i\u0307@x.org"},      // full lower-casing: I with dot gives two code points
      {"first last@b.co", std::nullopt},
      {"a\u00a0b@x.org", std::nullopt},
      {"a(b)@x.org", std::nullopt},
      {"a;b@x.org", std::nullopt},
      {"a,b@x.org", std::nullopt},
      {"a\"b@x.org", std::nullopt},
      {"a@bco", std::nullopt},
      {"a@.co", std::nullopt},
      {"a@b.co.", std::nullopt},
      {"a@b_c.co", std::nullopt},
      {"a@b.c_o", std::nullopt},
      {"a@b\u00fccher.de", std::nullopt},
      {"a@b.c\u00f6", std::nullopt},
      {"a@", std::nullopt},
      {"@b.co", std::nullopt},
      {"", std::nullopt},
  };
  for (const MailboxCase& c : cases) EXPECT_EQ(normalize_mailbox(c.text), c.address) << c.text;
}

TEST(GmailMailbox, AHeaderValueSplitsAtCommasOutsideQuotesAndAngles) {
  using Addresses = std::vector<std::string>;
  struct SplitCase {
    std::string value;
    Addresses addresses;
  };
  const std::vector<SplitCase> cases = {
      {"\"Doe, Jane\" <Jane@Example.COM>", {"jane@example.com"}},
      {"a@x.org, b@x.org,a@x.org", {"a@x.org", "b@x.org", "a@x.org"}},
      {"Ann <ann@x.org>, Bo <BO@X.ORG>", {"ann@x.org", "bo@x.org"}},
      {"\"a \\\", b\" <q@x.org>, c@x.org", {"q@x.org", "c@x.org"}},  // an escaped quote does not end the quotes
      {"<a@x.org, b@x.org>", {}},                                    // one piece, which is no address
      {"a@x.org>, b@x.org", {"b@x.org"}},                            // the depth never goes below 0
      {", ,a@x.org,", {"a@x.org"}},
      {"\"unterminated, a@x.org", {}},
      {"\"x\\", {}},
      {"Undisclosed recipients:;", {}},
      {"", {}},
  };
  for (const SplitCase& c : cases) EXPECT_EQ(split_address_header(c.value), c.addresses) << c.value;
}

TEST(GmailMailbox, AReadMessageBecomesAnItemWithItsParticipantsOncePerRole) {
  ReadMessage message = mailbox_test_message("\"Doe, Jane\" <Jane@Example.COM>, second@x.org",
                                             "a@x.org, B@x.org, A@X.org, bad@nodot, odd@x.org., x@y_z.org, last@",
                                             "a@x.org, c@x.org, c@x.org", "Thanks, see you then.");
  message.subject = "Plan";
  const MailItem item = mail_item_from_message(message, "gmail");

  MailItem expected;
  expected.kind = "email";
  expected.label = "Plan";
  expected.content =
      "From: \"Doe, Jane\" <Jane@Example.COM>, second@x.org\n"
      "To: a@x.org, B@x.org, A@X.org, bad@nodot, odd@x.org., x@y_z.org, last@\n"
      "Cc: a@x.org, c@x.org, c@x.org\n"
      "Subject: Plan\n\nThanks, see you then.";
  expected.participants = {{"jane@example.com", Role::from},
                           {"a@x.org", Role::to},
                           {"b@x.org", Role::to},
                           {"a@x.org", Role::cc},
                           {"c@x.org", Role::cc}};
  expected.sent_at = "2025-02-22T10:05:07.123Z";
  expected.thread_key = "t1";
  expected.source_ref = SourceRef{"gmail", "m1", "t1"};
  expected.message_class = MessageClass::human;
  EXPECT_EQ(item, expected);
}

TEST(GmailMailbox, TheContentIsTheHeaderBlockAndTheCleanedBody) {
  // With no Cc, no list headers and nothing left of the body.
  EXPECT_EQ(mail_item_from_message(mailbox_test_message("f@x.org", "t@x.org", "", "> only quoted"), "gmail").content,
            "From: f@x.org\nTo: t@x.org\nSubject: s\n\n");

  ReadMessage listed = mailbox_test_message("f@x.org", "t@x.org", "c@x.org", "body");
  listed.list_id = "Dev <dev.x.org>";
  listed.list_post = "<mailto:dev@x.org>";
  listed.google_group_id = "123";
  listed.auto_submitted = "auto-generated";
  listed.precedence = "bulk";
  listed.list_unsubscribe = "<mailto:leave@x.org>";
  EXPECT_EQ(mail_content_text(listed),
            "From: f@x.org\nTo: t@x.org\nCc: c@x.org\nSubject: s\nList-Unsubscribe: <mailto:leave@x.org>\n"
            "Precedence: bulk\nAuto-Submitted: auto-generated\nList-Id: Dev <dev.x.org>\n\nbody");

  // A forward keeps the forwarded message's own header block.
  ReadMessage forward = mailbox_test_message("f@x.org", "t@x.org", "",
                                             "FYI\n\n---------- Forwarded message ---------\nFrom: Bo <bo@x.org>\n"
                                             "Date: Mon, Jan 6, 2025\nSubject: plan\n\nthe plan");
  forward.subject = "Fwd: plan";
  const std::string forwarded = mail_item_from_message(forward, "gmail").content;
  EXPECT_TRUE(forwarded.ends_with("\n\nthe plan")) << forwarded;
  forward.subject = "plan";
  EXPECT_EQ(mail_item_from_message(forward, "gmail").content, "From: f@x.org\nTo: t@x.org\nSubject: plan\n\nFYI");
}

TEST(GmailMailbox, TheListMarkComesFromTheListHeaders) {
  struct ListCase {
    std::string name;
    std::optional<std::string> list_id;
    std::optional<std::string> list_post;
    std::optional<std::string> group_id;
    std::vector<Participant> participants;
    std::optional<ListMark> mark;
  };
  const std::vector<Participant> with_dev = {{"dev@example.org", Role::to}};
  const std::vector<ListCase> cases = {
      {"list id alone", "Dev list <dev.example.org>", std::nullopt, std::nullopt, {}, ListMark{"dev.example.org", {}}},
      {"key as a participant", "Dev list <dev.example.org>", std::nullopt, std::nullopt, with_dev,
       ListMark{"dev.example.org", "dev@example.org"}},
      {"web-only post, participant", "Dev list <dev.example.org>", "<https://groups.example.org/dev>", std::nullopt,
       with_dev, ListMark{"dev.example.org", "dev@example.org"}},
      {"web-only post, no participant",
       "Dev list <dev.example.org>",
       "<https://groups.example.org/dev>",
       std::nullopt,
       {{"someone@example.org", Role::to}},
       ListMark{"dev.example.org", {}}},
      {"mailto post",
       "Dev <dev.example.org>",
       "<mailto:Dev-Post@Example.org?subject=join>",
       std::nullopt,
       {},
       ListMark{"dev.example.org", "dev-post@example.org"}},
      {"first mailto",
       "Dev <dev.example.org>",
       "<mailto:a@b.org>, <mailto:c@d.org>",
       std::nullopt,
       {},
       ListMark{"dev.example.org", "a@b.org"}},
      {"mailto without @", "Dev <dev.example.org>", "<mailto:nobody>", std::nullopt, with_dev,
       ListMark{"dev.example.org", "dev@example.org"}},
      {"no angles, case kept", "Dev.Example.ORG", std::nullopt, std::nullopt, with_dev,
       ListMark{"Dev.Example.ORG", "dev@example.org"}},
      {"unclosed angle", "x <unclosed", std::nullopt, std::nullopt, {}, ListMark{"x <unclosed", {}}},
      {"empty angles", "<  >", std::nullopt, "  987  ", {}, ListMark{"987", {}}},
      {"group id alone",
       std::nullopt,
       "<mailto:g@groups.example.org>",
       "g123",
       {},
       ListMark{"g123", "g@groups.example.org"}},
      {"blank group id", std::nullopt, std::nullopt, " ", {}, std::nullopt},
      {"nothing", std::nullopt, "<mailto:dev@example.org>", std::nullopt, with_dev, std::nullopt},
  };
  for (const ListCase& c : cases) {
    ReadMessage message = mailbox_test_message("", "");
    message.list_id = c.list_id;
    message.list_post = c.list_post;
    message.google_group_id = c.group_id;
    EXPECT_EQ(mailing_list_mark(message, c.participants), c.mark) << c.name;
  }
}

TEST(GmailMailbox, AFailureReadsAsItsStatusAndReason) {
  EXPECT_EQ(mail_failure_from({"a", std::nullopt, 404, false}), (MailFailure{"a", "HTTP 404 ", false}));
  EXPECT_EQ(mail_failure_from({"b", "withheld: SPAM", 200, false}),
            (MailFailure{"b", "HTTP 200 withheld: SPAM", false}));
  EXPECT_EQ(mail_failure_from({"c", "unreadable message JSON", 200, false}),
            (MailFailure{"c", "HTTP 200 unreadable message JSON", false}));
  // Only a failure that says the source held the id back for its rate is throttled.
  EXPECT_EQ(mail_failure_from({"d", std::nullopt, 429, true}), (MailFailure{"d", "HTTP 429 ", true, true}));
  EXPECT_EQ(mail_failure_from({"e", "rateLimitExceeded", 403, true}),
            (MailFailure{"e", "HTTP 403 rateLimitExceeded", true, true}));
  EXPECT_EQ(mail_failure_from({"f", "backendError", 503, true}), (MailFailure{"f", "HTTP 503 backendError", true}));
  EXPECT_EQ(mail_failure_from({"g", std::nullopt, 502, true}), (MailFailure{"g", "HTTP 502 ", true}));
}

TEST(GmailMailbox, ABatchReadGivesFinishedItemsAndFailures) {
  MailboxFixture f;
  const std::string listed = message_json(
      "m1",
      multi_part("multipart/alternative",
                 {leaf_part("text/plain",
                            "Numbers attached.\r\n\r\nOn Mon, 6 Jan 2025 at 09:00, Bo <bo@x.org> wrote:\r\n> old"),
                  leaf_part("text/html", "<p>Numbers attached.</p>")},
                 {{"From", "Ann Lee <Ann@Example.org>"},
                  {"To", "dev@lists.example.org, bo@x.org"},
                  {"Subject", "Re: numbers"},
                  {"List-Id", "Dev <dev.lists.example.org>"},
                  {"List-Post", "<https://lists.example.org/dev>"},
                  {"Precedence", "list"}}),
      {"INBOX"}, "1740218707123");
  const std::string promotion = message_json("m2", leaf_part("text/plain", "sale"), {"INBOX", "CATEGORY_PROMOTIONS"});
  f.routes.push_batch(batch_answer([&](const std::vector<std::string>&) {
    return std::vector<AnswerPart>{part_for("m2", 200, promotion), part_for("m1", 200, listed)};
  }));

  const auto batch = run_gmail_task(f.mailbox->read_batch({"m1", "m2", "m3"}));
  ASSERT_TRUE(batch.has_value()) << source_error_line(batch.error());
  MailItem item;
  item.kind = "email";
  item.label = "Re: numbers";
  item.content =
      "From: Ann Lee <Ann@Example.org>\nTo: dev@lists.example.org, bo@x.org\nSubject: Re: numbers\n"
      "Precedence: list\nList-Id: Dev <dev.lists.example.org>\n\nNumbers attached.";
  item.participants = {{"ann@example.org", Role::from}, {"dev@lists.example.org", Role::to}, {"bo@x.org", Role::to}};
  item.sent_at = "2025-02-22T10:05:07.123Z";
  item.thread_key = "t-m1";
  item.source_ref = SourceRef{"gmail", "m1", "t-m1"};
  item.list = ListMark{"dev.lists.example.org", "dev@lists.example.org"};
  item.message_class = MessageClass::human;
  EXPECT_EQ(*batch,
            (MailBatch{{item}, {{"m2", "HTTP 200 withheld: CATEGORY_PROMOTIONS", false}, {"m3", "HTTP 502 ", true}}}));
}

}  // namespace
}  // namespace zelto::email::testing
