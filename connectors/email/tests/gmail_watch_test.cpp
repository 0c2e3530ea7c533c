/*
 * Drives the mailbox's push watch, stop, profile, identify, cursor and credential calls against a
 * fake HTTP server and compares the result text and the raw requests. A test queues Gmail and
 * cloud answers in the order the calls will use them, runs one task to its end, then reads back
 * what the server received. Token requests need no queued answer. A full watch runs token, Gmail
 * watch, Gmail profile, cloud registration, so the first queued Gmail answer belongs to the watch
 * and the second to the profile. The client's token slot is the state that lasts from one call to
 * the next.
 */
#include "connectors/email/gmail_watch.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "connectors/email/tests/gmail_batch_support.hpp"

namespace zelto::email::testing {
namespace {

constexpr std::string_view kWatchTopic = "projects/p/topics/mail";
// 2025-03-08T09:12:45Z in milliseconds.
constexpr std::string_view kWatchExpiryMs = "1741425165000";

// Flattens a result to one string, so a single comparison covers both success and failure and a
// mismatch prints readable text. A value must be something that can be appended to a string.
template <class T>
std::string watch_result_line(const std::expected<T, SourceError>& result) {
  if (!result) return source_error_line(result.error());
  // The choice must be made at compile time: for a void result there is no value to append, and
  // the other branch would not compile.
  if constexpr (std::is_void_v<T>) {
    return "ok";
  } else {
    return "ok " + *result;
  }
}

// The port belongs to the running server, so these header lines are built for each test instead of
// being a constant.
std::string watch_host_lines(const FakeHttpServer& server) {
  return "Host: 127.0.0.1:" + std::to_string(server.port()) + "\r\nAccept: */*\r\n";
}

// The expiration goes in as raw JSON, so the caller decides its type: passing the digits with
// quotes gives a JSON string, without them a JSON number. The failure cases depend on that
// difference.
std::string watch_answer(std::string_view expiration_json) {
  return R"({"historyId":"4411","expiration":)" + std::string(expiration_json) + "}";
}

// The default fixture has no topic. The check comes before any traffic: even the access token is
// not asked for, hence a count of 0 and not 1.
TEST(GmailWatch, WithoutAPushTopicNothingIsSent) {
  MailboxFixture f;
  EXPECT_EQ(watch_result_line(run_gmail_task(f.mailbox->watch())), "Other: push topic not configured");
  EXPECT_EQ(f.server.request_count(), 0u);
}

TEST(GmailWatch, RegistersWithGmailThenTellsTheCloudUntilWhen) {
  // A cloud URL ending in "//" still gives one "/" before the registration path.
  MailboxFixture f(std::string(kWatchTopic), "//");
  f.client().store_access_token("held");
  // The expiration is quoted here because the watch accepts it only as a string of whole
  // milliseconds; 1741425165000 then comes back as the ISO time with ".000".
  f.routes.push_gmail(gmail_json_answer(200, watch_answer("\"" + std::string(kWatchExpiryMs) + "\"")));
  f.routes.push_gmail(gmail_json_answer(200, R"({"emailAddress":"Me@Example.org","historyId":"4411"})"));
  f.routes.push_cloud(ScriptedAnswer{.status = 204});

  EXPECT_EQ(watch_result_line(run_gmail_task(f.mailbox->watch())), "ok 2025-03-08T09:12:45.000Z");

  const std::string host = watch_host_lines(f.server);
  const auto requests = f.server.requests();
  ASSERT_EQ(requests.size(), 4u);
  // The watch takes a fresh token although the slot held one.
  EXPECT_EQ(requests[0].target, "/gmail/access-token");
  // The body is compared byte for byte, so the order of the JSON members matters too.
  // Content-Length is computed from the same string and follows any edit to it.
  const std::string watch_body =
      R"({"topicName":"projects/p/topics/mail","labelIds":["INBOX","SENT","TRASH"],"labelFilterBehavior":"include"})";
  EXPECT_EQ(requests[1].raw, "POST /gmail/v1/users/me/watch HTTP/1.1\r\n" + host +
                                 "authorization: Bearer tok-1\r\ncontent-type: application/json\r\nContent-Length: " +
                                 std::to_string(watch_body.size()) + "\r\n\r\n" + watch_body);
  EXPECT_EQ(requests[2].raw,
            "GET /gmail/v1/users/me/profile HTTP/1.1\r\n" + host + "authorization: Bearer tok-1\r\n\r\n");
  // The account id is the profile's address with its capitals kept, and expiresAt is the same text
  // that the call returns.
  const std::string registration =
      R"({"provider":"gmail","accountId":"Me@Example.org","expiresAt":"2025-03-08T09:12:45.000Z"})";
  EXPECT_EQ(requests[3].raw, "POST /account/push-subscription HTTP/1.1\r\n" + host +
                                 "authorization: Bearer session-1\r\ncontent-type: application/json\r\n"
                                 "Content-Length: " +
                                 std::to_string(registration.size()) + "\r\n\r\n" + registration);
  // The fresh token replaces "held" in the slot, so later calls that reuse a token send tok-1.
  EXPECT_EQ(f.client().cached_access_token(), GmailClient::TokenForSend("tok-1"));
}

// Each case answers well up to the step under test and fails there, so the text shows which step
// stopped the watch. A cloud answer is queued only where the registration is reached.
TEST(GmailWatch, EachFailingStepHasItsOwnText) {
  struct WatchCase {
    std::string name;
    std::vector<ScriptedAnswer> gmail;
    std::vector<ScriptedAnswer> cloud;
    std::string expected;
  };
  const ScriptedAnswer good_watch = gmail_json_answer(200, watch_answer("\"" + std::string(kWatchExpiryMs) + "\""));
  // An empty address is still a string and lets the watch go on to the registration, while the
  // number 7 in the "no address" case stops it.
  const ScriptedAnswer good_profile = gmail_json_answer(200, R"({"emailAddress":""})");
  // Status decides the kind of error: 503 from Gmail is Unavailable, 404 is Other. For the
  // registration 403 has a text of its own, and a 301 is reported as a failure like a 500.
  const std::vector<WatchCase> cases = {
      {"number expiration",
       {gmail_json_answer(200, watch_answer(kWatchExpiryMs))},
       {},
       "Other: Gmail watch returned no usable expiration"},
      {"fraction expiration",
       {gmail_json_answer(200, watch_answer("\"1741425165000.5\""))},
       {},
       "Other: Gmail watch returned no usable expiration"},
      {"no address",
       {good_watch, gmail_json_answer(200, R"({"emailAddress":7})")},
       {},
       "Other: Gmail profile returned no emailAddress"},
      {"watch 404", {gmail_json_answer(404, "{}")}, {}, "Other: Gmail API error 404 on <U>/watch"},
      {"watch 503",
       {gmail_json_answer(503, "")},
       {},
       "Unavailable: the source did not answer (HTTP 503 on users.watch)"},
      {"registration 403",
       {good_watch, good_profile},
       {ScriptedAnswer{.status = 403, .body = "{}"}},
       "Other: push registration refused (403): mailbox does not match this account"},
      {"registration 500",
       {good_watch, good_profile},
       {ScriptedAnswer{.status = 500}},
       "Other: push registration failed (500)"},
      {"registration 301",
       {good_watch, good_profile},
       {ScriptedAnswer{.status = 301}},
       "Other: push registration failed (301)"},
  };
  for (const WatchCase& c : cases) {
    // A new fixture for each case keeps unused answers and a cached token from reaching the next
    // one.
    MailboxFixture f{std::string(kWatchTopic)};
    for (const auto& answer : c.gmail) f.routes.push_gmail(answer);
    for (const auto& answer : c.cloud) f.routes.push_cloud(answer);
    std::string expected = c.expected;
    // The users/me address is known only at run time, so the table carries a three-character mark
    // that is replaced here.
    if (const std::size_t at = expected.find("<U>"); at != std::string::npos) expected.replace(at, 3, users_me_url());
    EXPECT_EQ(watch_result_line(run_gmail_task(f.mailbox->watch())), expected) << c.name;
  }
}

// The scripted keychain gives a good session for the token request and a bad one for the
// registration. A session remembered from the first read would make both cases succeed.
TEST(GmailWatch, TheRegistrationReadsTheSessionAgainAndNeedsOne) {
  struct SessionCase {
    std::vector<SessionRead> script;
    std::string expected;
  };
  const std::vector<SessionCase> cases = {
      {{std::optional<std::string>("session-1"), std::nullopt}, "Expired: no session"},
      {{std::optional<std::string>("session-1"), std::unexpected(std::string("keychain locked"))},
       "Other: keychain locked"},
  };
  for (const SessionCase& c : cases) {
    MailboxFixture f(std::string(kWatchTopic), "/", std::make_shared<ScriptedKeychain>(c.script));
    f.routes.push_gmail(gmail_json_answer(200, watch_answer("\"" + std::string(kWatchExpiryMs) + "\"")));
    f.routes.push_gmail(gmail_json_answer(200, R"({"emailAddress":"me@example.org"})"));
    EXPECT_EQ(watch_result_line(run_gmail_task(f.mailbox->watch())), c.expected);
    // Two reads, one for the token and one for the registration. The second fails before anything
    // is sent, so the cloud path sees no request.
    EXPECT_EQ(f.keychain->reads(), 2);
    EXPECT_TRUE(f.routes.requests_to("/account/push-subscription").empty());
  }
}

// The bytes sent back are not a valid HTTP response, so the exchange itself fails and there is no
// status to report. The detail after the prefix depends on the HTTP library, so only its presence
// is checked.
TEST(GmailWatch, ABrokenRegistrationExchangeNamesThePlatformFailure) {
  MailboxFixture f{std::string(kWatchTopic)};
  f.routes.push_gmail(gmail_json_answer(200, watch_answer("\"" + std::string(kWatchExpiryMs) + "\"")));
  f.routes.push_gmail(gmail_json_answer(200, R"({"emailAddress":"me@example.org"})"));
  f.routes.push_cloud(ScriptedAnswer{.raw = std::string("this is no HTTP answer\r\n\r\n")});
  const std::string line = watch_result_line(run_gmail_task(f.mailbox->watch()));
  EXPECT_TRUE(line.starts_with("Other: push registration failed: ")) << line;
  EXPECT_GT(line.size(), std::string_view("Other: push registration failed: ").size()) << line;
}

// Stopping works without a push topic and needs two requests: the token and a POST with neither a
// body nor a content type. An empty 204 counts as success.
TEST(GmailWatch, StopTakesAFreshTokenAndPostsNothing) {
  MailboxFixture f;
  f.client().store_access_token("held");
  f.routes.push_gmail(gmail_json_answer(204, ""));
  EXPECT_EQ(watch_result_line(run_gmail_task(f.mailbox->stop_watch())), "ok");
  const auto requests = f.server.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].target, "/gmail/access-token");
  EXPECT_EQ(requests[1].raw, "POST /gmail/v1/users/me/stop HTTP/1.1\r\n" + watch_host_lines(f.server) +
                                 "authorization: Bearer tok-1\r\n\r\n");

  // A 403 becomes Expired and carries the reason from the error body, whereas the 500 below
  // becomes Unavailable.
  f.routes.push_gmail(gmail_json_answer(403, R"({"error":{"errors":[{"reason":"forbidden"}]}})"));
  EXPECT_EQ(watch_result_line(run_gmail_task(f.mailbox->stop_watch())),
            "Expired: Gmail authorization failed (403: forbidden)");
  f.routes.push_gmail(gmail_json_answer(500, ""));
  EXPECT_EQ(watch_result_line(run_gmail_task(f.mailbox->stop_watch())),
            "Unavailable: the source did not answer (HTTP 500 on users.stop)");
}

// Counts may be numbers or digit strings, and a negative count becomes 0: "120" gives 120, -3
// gives 0. The address and history id must be strings, otherwise they are empty. An answer that is
// no object gives the default profile.
TEST(GmailWatch, TheProfileReadsItsMembersLeniently) {
  EXPECT_EQ(profile_from_answer(*ovik_kl::js::parse_json(
                R"({"emailAddress":"me@example.org","messagesTotal":"120","threadsTotal":-3,"historyId":"99"})")),
            (GmailProfile{"me@example.org", "99", 120, 0}));
  EXPECT_EQ(profile_from_answer(*ovik_kl::js::parse_json(R"({"emailAddress":5,"messagesTotal":7,"historyId":12})")),
            (GmailProfile{"", "", 7, 0}));
  EXPECT_EQ(profile_from_answer(*ovik_kl::js::parse_json("[1]")), GmailProfile{});

  MailboxFixture f;
  f.routes.push_gmail(gmail_json_answer(404, "{}"));
  const auto failed = run_gmail_task(profile(f.client()));
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(source_error_line(failed.error()), "Other: Gmail API error 404 on " + users_me_url() + "/profile");
}

TEST(GmailWatch, IdentifyAndCursorEachAskForTheProfile) {
  MailboxFixture f;
  EXPECT_EQ(f.mailbox->account(), std::vector<std::string>{});
  f.routes.push_gmail(gmail_json_answer(200, R"({"emailAddress":"  X@Y.z  ","messagesTotal":12,"threadsTotal":"5"})"));
  f.routes.push_gmail(gmail_json_answer(200, R"({"emailAddress":"other@y.z","historyId":"77"})"));
  f.routes.push_gmail(gmail_json_answer(200, R"({"emailAddress":"other@y.z"})"));

  const auto counts = run_gmail_task(f.mailbox->identify());
  ASSERT_TRUE(counts.has_value());
  // The counts carry the address exactly as Gmail sent it; only the account list gets the trimmed
  // form, with its capitals kept.
  EXPECT_EQ(*counts, (MailboxCounts{"  X@Y.z  ", 12, 5}));
  EXPECT_EQ(f.mailbox->account(), std::vector<std::string>{"X@Y.z"});
  // The cursor leaves the account alone and gives "" for a profile without a history id.
  EXPECT_EQ(watch_result_line(run_gmail_task(f.mailbox->cursor())), "ok 77");
  EXPECT_EQ(watch_result_line(run_gmail_task(f.mailbox->cursor())), "ok ");
  EXPECT_EQ(f.mailbox->account(), std::vector<std::string>{"X@Y.z"});
  EXPECT_EQ(f.routes.requests_to("/gmail/v1/users/me/profile").size(), 3u);
  // Three profile requests share one token: identify and cursor reuse the cached token, unlike
  // watch, stop and the credential check.
  EXPECT_EQ(f.routes.token_requests().size(), 1u);

  // A failed identify keeps the account; a blank address gives none.
  f.routes.push_gmail(gmail_json_answer(500, ""));
  EXPECT_FALSE(run_gmail_task(f.mailbox->identify()).has_value());
  EXPECT_EQ(f.mailbox->account(), std::vector<std::string>{"X@Y.z"});
  // The JSON escapes decode to a space, a tab and a no-break space. Trimming removes them all, so
  // the successful identify empties the account list.
  f.routes.push_gmail(gmail_json_answer(200, "{\"emailAddress\":\" \\t\\u00a0\"}"));
  ASSERT_TRUE(run_gmail_task(f.mailbox->identify()).has_value());
  EXPECT_EQ(f.mailbox->account(), std::vector<std::string>{});
}

// Asking for a new token is the check itself, so a held token must not satisfy it. No Gmail answer
// is queued, since getting the token is enough for "ok".
TEST(GmailWatch, TheCredentialCheckAlwaysTakesAFreshToken) {
  MailboxFixture f;
  f.client().store_access_token("held");
  EXPECT_EQ(watch_result_line(run_gmail_task(f.mailbox->check_credential())), "ok");
  EXPECT_EQ(f.client().cached_access_token(), GmailClient::TokenForSend("tok-1"));
  EXPECT_EQ(f.mailbox->source_id(), "gmail");
  EXPECT_EQ(f.mailbox->run_settings(), std::nullopt);
}

}  // namespace
}  // namespace zelto::email::testing
