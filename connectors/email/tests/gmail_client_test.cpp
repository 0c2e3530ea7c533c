#include "connectors/email/gmail_client.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <string>
#include <vector>

#include "connectors/email/tests/gmail_test_support.hpp"
#include "kl/js/json.hpp"

namespace zelto::email::testing {
namespace {

namespace asio = boost::asio;
namespace json = boost::json;
using namespace std::chrono_literals;

// "<variant>: <text>" of a client failure, or "ok".
std::string gmail_failure_text(const std::expected<json::value, GmailError>& result) {
  if (result) return "ok " + json::serialize(*result);
  static constexpr std::string_view kNames[] = {"Auth", "PermissionMissing", "Api", "Malformed", "Transient"};
  return std::string(kNames[result.error().error.index()]) + ": " + result.error().text();
}

std::string source_failure_text(const SourceError& error) {
  static constexpr std::string_view kNames[] = {"Expired",     "PermissionMissing", "CursorExpired",
                                                "RateLimited", "Unavailable",       "Other"};
  return std::string(kNames[error.error.index()]) + ": " + std::string(error.text());
}

template <class T>
std::string source_result_text(const std::expected<T, SourceError>& result) {
  return result ? "ok" : source_failure_text(result.error());
}

TEST(GmailClient, SendsExactlyTheListedHeadersToTheCloudAndToGmail) {
  GmailFixture f;
  f.routes.push_gmail(gmail_json_answer(200, R"({"historyId":"7"})"));
  f.routes.push_gmail(gmail_json_answer(200, ""));
  ASSERT_EQ(source_result_text(run_gmail_task(f.client->ensure_access_token())), "ok");
  const std::string url = users_me_url() + "/profile";
  EXPECT_EQ(gmail_failure_text(run_gmail_task(f.client->get_json(url, url))), R"(ok {"historyId":"7"})");
  const std::string watch = users_me_url() + "/watch";
  EXPECT_EQ(gmail_failure_text(run_gmail_task(f.client->request_json(
                "POST", watch, json::parse(R"({"topicName":"t","labelIds":["INBOX"]})"), watch))),
            "ok null");

  const std::string host = "Host: 127.0.0.1:" + std::to_string(f.server.port()) + "\r\nAccept: */*\r\n";
  const auto cloud = f.routes.cloud_requests();
  ASSERT_EQ(cloud.size(), 1u);
  EXPECT_EQ(cloud[0].raw, "GET /gmail/access-token HTTP/1.1\r\n" + host + "authorization: Bearer session-1\r\n\r\n");
  const auto gmail = f.routes.gmail_requests();
  ASSERT_EQ(gmail.size(), 2u);
  EXPECT_EQ(gmail[0].raw, "GET /gmail/v1/users/me/profile HTTP/1.1\r\n" + host + "authorization: Bearer tok-1\r\n\r\n");
  EXPECT_EQ(gmail[1].raw, "POST /gmail/v1/users/me/watch HTTP/1.1\r\n" + host +
                              "authorization: Bearer tok-1\r\ncontent-type: application/json\r\n"
                              "Content-Length: 38\r\n\r\n{\"topicName\":\"t\",\"labelIds\":[\"INBOX\"]}");
}

TEST(GmailClient, A401FetchesOneFreshTokenAndSendsOnceMore) {
  GmailFixture f;
  ASSERT_EQ(source_result_text(run_gmail_task(f.client->ensure_access_token())), "ok");
  const std::string url = users_me_url() + "/profile";
  f.routes.push_gmail(gmail_json_answer(401, R"({"error":{"code":401}})"));
  f.routes.push_gmail(gmail_json_answer(200, R"({"emailAddress":"a@b.c"})"));
  EXPECT_EQ(gmail_failure_text(run_gmail_task(f.client->get_json(url, url))), R"(ok {"emailAddress":"a@b.c"})");
  auto gmail = f.routes.gmail_requests();
  ASSERT_EQ(gmail.size(), 2u);
  EXPECT_EQ(recorded_header(gmail[0], "authorization"), "Bearer tok-1");
  EXPECT_EQ(recorded_header(gmail[1], "authorization"), "Bearer tok-2");
  EXPECT_EQ(f.client->cached_access_token(), "tok-2");

  // Refused twice: no third send, and the fresh token stays in the slot.
  f.routes.push_gmail(gmail_json_answer(401, ""));
  f.routes.push_gmail(gmail_json_answer(401, ""));
  auto refused = run_gmail_task(f.client->get_json(url, url));
  EXPECT_EQ(gmail_failure_text(refused), "Auth: Gmail authorization failed (401)");
  EXPECT_EQ(source_failure_text(to_source_error(refused.error(), "profile")),
            "Expired: Gmail authorization failed (401)");
  gmail = f.routes.gmail_requests();
  ASSERT_EQ(gmail.size(), 4u);
  EXPECT_EQ(recorded_header(gmail[3], "authorization"), "Bearer tok-3");
  EXPECT_EQ(f.client->cached_access_token(), "tok-3");

  // A fresh token that cannot be had ends the request with that failure; the slot keeps
  // the token it held.
  f.routes.push_gmail(gmail_json_answer(401, ""));
  f.routes.push_cloud({.status = 503});
  EXPECT_EQ(gmail_failure_text(run_gmail_task(f.client->get_json(url, url))),
            "Auth: cloud-unavailable: Gmail access token HTTP 503");
  EXPECT_EQ(f.routes.gmail_requests().size(), 5u);
  EXPECT_EQ(f.client->cached_access_token(), "tok-3");
}

TEST(GmailClient, ARequestWithAnEmptySlotFailsAtOnceAndFetchesNoToken) {
  GmailFixture f;
  const std::string url = users_me_url() + "/profile";
  EXPECT_EQ(gmail_failure_text(run_gmail_task(f.client->get_json(url, url))), "Auth: Gmail token unavailable");
  auto batch = run_gmail_task(f.client->send_batch_request(f.client->cached_access_token(), "b", "body"));
  ASSERT_FALSE(batch);
  EXPECT_EQ(batch.error(), GmailError(GmailError::Auth{"Gmail token unavailable"}));
  EXPECT_EQ(f.server.request_count(), 0u);
  EXPECT_EQ(f.keychain->reads(), 0);
}

struct GmailTokenCase {
  std::string name;
  ScriptedAnswer cloud;
  std::string expected;  // check_token's result, "ok <token>" or the failure
};

TEST(GmailClient, TheCloudsTokenAnswersMapAsTheTableSays) {
  const std::vector<GmailTokenCase> cases = {
      {"token", token_answer("abc"), "ok abc"},
      {"empty token", token_answer(""), "ok "},
      {"503", {.status = 503, .body = "down"}, "Unavailable: Gmail access token HTTP 503"},
      {"429", {.status = 429}, "Unavailable: Gmail access token HTTP 429"},
      {"grant expired", gmail_json_answer(403, R"({"code":"GOOGLE_GRANT_EXPIRED"})"),
       "Expired: Google closed the connection to this mailbox (HTTP 403); sign in with Google again"},
      {"permission missing", gmail_json_answer(403, R"({"code":"GMAIL_PERMISSION_MISSING"})"),
       "PermissionMissing: Google gave no permission to read Gmail (HTTP 403); sign in with Google and tick the box "
       "for Gmail"},
      {"not linked", gmail_json_answer(409, R"({"code":"GOOGLE_NOT_LINKED"})"),
       "Expired: no Google account is connected to this sign-in (HTTP 409); sign in with Google"},
      {"other code", gmail_json_answer(401, R"({"code":7})"), "Expired: Gmail access token HTTP 401"},
      {"no JSON refusal", {.status = 400, .body = "<html>"}, "Expired: Gmail access token HTTP 400"},
      {"accessToken a number", gmail_json_answer(200, R"({"accessToken":5})"),
       "Expired: Gmail access token response is missing accessToken"},
      {"not an object", gmail_json_answer(200, R"(["abc"])"),
       "Expired: Gmail access token response is missing accessToken"},
      {"no JSON", {.status = 200, .body = "ok"}, "Expired: token JSON: syntax error at byte 0"},
  };
  for (const auto& c : cases) {
    GmailFixture f;
    f.routes.push_cloud(c.cloud);
    auto token = run_gmail_task(f.client->check_token());
    EXPECT_EQ(token ? "ok " + *token : source_failure_text(token.error()), c.expected) << c.name;
    EXPECT_EQ(f.routes.gmail_requests().size(), 0u) << c.name;
  }
}

TEST(GmailClient, ACloudThatDoesNotAnswerIsUnavailableWithThePlatformsText) {
  std::string closed_url;
  {
    FakeHttpServer closed;
    closed_url = closed.url("/");
  }
  GmailFixture f;
  auto client = GmailClient::create({.cloud_auth_url = closed_url,
                                     .push_topic = std::nullopt,
                                     .keychain_reader = f.keychain,
                                     .http_platform = runner::HttpPlatform::create(closed_url),
                                     .clock = f.clock});
  auto token = run_gmail_task(client->check_token());
  ASSERT_FALSE(token);
  EXPECT_EQ(source_failure_text(token.error()),
            "Unavailable: error sending request for url (" + closed_url + "gmail/access-token)");
}

TEST(GmailClient, TheTokenUrlHasNoDoubledSlashWhateverTheCloudUrlEndsIn) {
  GmailFixture f(std::make_shared<ScriptedKeychain>(), "/base///");
  ASSERT_EQ(source_result_text(run_gmail_task(f.client->check_token())), "ok");
  const auto cloud = f.routes.cloud_requests();
  ASSERT_EQ(cloud.size(), 1u);
  EXPECT_EQ(cloud[0].target, "/base/gmail/access-token");
  EXPECT_EQ(f.client->cloud_auth_url(), f.server.url("/base///"));
}

TEST(GmailClient, TwoOperationsStartedTogetherReadTheKeychainOnce) {
  GmailFixture f(std::make_shared<ScriptedKeychain>(std::vector<SessionRead>{std::optional<std::string>("s")}, 50ms));
  asio::io_context io;
  std::vector<std::string> results;
  for (int i = 0; i < 3; ++i) {
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
          auto token = co_await f.client->check_token();
          results.push_back(token ? "ok" : source_failure_text(token.error()));
        },
        asio::detached);
  }
  io.run();
  EXPECT_EQ(results, (std::vector<std::string>{"ok", "ok", "ok"}));
  EXPECT_EQ(f.keychain->reads(), 1);
  for (const auto& request : f.routes.cloud_requests())
    EXPECT_EQ(recorded_header(request, "authorization"), "Bearer s");
}

TEST(GmailClient, AReadThatFoundNoSessionStoresNothingAndTheNextCallReadsAgain) {
  GmailFixture f(std::make_shared<ScriptedKeychain>(
      std::vector<SessionRead>{std::nullopt, SessionRead(std::unexpected(std::string("keyring_unavailable: locked"))),
                               std::optional<std::string>("signed-in")}));
  EXPECT_EQ(source_result_text(run_gmail_task(f.client->ensure_access_token())), "Expired: no session");
  EXPECT_EQ(source_result_text(run_gmail_task(f.client->ensure_access_token())),
            "Expired: keyring_unavailable: locked");
  EXPECT_EQ(f.routes.cloud_requests().size(), 0u);
  EXPECT_EQ(source_result_text(run_gmail_task(f.client->ensure_access_token())), "ok");
  EXPECT_EQ(source_result_text(run_gmail_task(f.client->check_token())), "ok");
  EXPECT_EQ(f.keychain->reads(), 3);
  const auto cloud = f.routes.cloud_requests();
  ASSERT_EQ(cloud.size(), 2u);
  EXPECT_EQ(recorded_header(cloud[1], "authorization"), "Bearer signed-in");
}

struct GmailAnswerCase {
  std::string name;
  ScriptedAnswer gmail;
  std::string expected;          // `to_source_error` of the failure with "messages.list", or "ok <value>"
  std::vector<std::string> log;  // with <url> for the call label
};

TEST(GmailClient, GmailsAnswersMapThroughRequestJsonAndToSourceError) {
  const std::string rate = R"({"error":{"code":403,"errors":[{"reason":"userRateLimitExceeded"}]}})";
  const std::vector<GmailAnswerCase> cases = {
      {"throttled 403",
       gmail_json_answer(403, rate),
       "RateLimited: userRateLimitExceeded",
       {"info gmail <url>: userRateLimitExceeded; reporting it to the caller"}},
      {"quota 403",
       gmail_json_answer(403, R"({"error":{"errors":[{"reason":"quotaExceeded"}]}})"),
       "RateLimited: quotaExceeded",
       {"info gmail <url>: quotaExceeded; reporting it to the caller"}},
      {"insufficient permissions",
       gmail_json_answer(403, R"({"error":{"errors":[{"reason":"insufficientPermissions"}]}})"),
       "PermissionMissing: Gmail authorization failed (403: insufficientPermissions)",
       {}},
      {"other 403 reason",
       gmail_json_answer(403, R"({"error":{"errors":[{"reason":"forbidden"}]}})"),
       "Expired: Gmail authorization failed (403: forbidden)",
       {}},
      {"403 without JSON", {.status = 403, .body = "Forbidden"}, "Expired: Gmail authorization failed (403)", {}},
      {"500",
       {.status = 500},
       "Unavailable: HTTP 500 on messages.list",
       {"info gmail <url>: HTTP 500; reporting it to the caller"}},
      {"429",
       {.status = 429},
       "Unavailable: HTTP 429 on messages.list",
       {"info gmail <url>: HTTP 429; reporting it to the caller"}},
      {"404", gmail_json_answer(404, R"({"error":{"code":404}})"), "Other: Gmail API error 404 on <url>", {}},
      {"302", {.status = 302, .headers = {{"Location", "/elsewhere"}}}, "Other: Gmail API error 302 on <url>", {}},
      {"204", {.status = 204}, "ok null", {}},
      {"200 empty", {.status = 200}, "ok null", {}},
      {"200 value and white space", gmail_json_answer(200, "{\"a\":[1,2.5]} \n"), R"(ok {"a":[1,2.5E0]})", {}},
      {"200 stray letter", gmail_json_answer(200, "[1]x"), "Other: Gmail JSON parse error: extra data at byte 3", {}},
  };
  for (const auto& c : cases) {
    GmailFixture f;
    LogRecorder log;
    ASSERT_EQ(source_result_text(run_gmail_task(f.client->ensure_access_token())), "ok");
    const std::string url = users_me_url() + "/messages?maxResults=100";
    f.routes.push_gmail(c.gmail);
    auto result = run_gmail_task(f.client->get_json(url, url));
    std::string text = result ? "ok " + json::serialize(*result)
                              : source_failure_text(to_source_error(result.error(), "messages.list"));
    std::vector<std::string> expected_log;
    for (std::string line : c.log) expected_log.push_back(line.replace(line.find("<url>"), 5, url));
    std::string expected = c.expected;
    if (auto at = expected.find("<url>"); at != std::string::npos) expected.replace(at, 5, url);
    EXPECT_EQ(text, expected) << c.name;
    EXPECT_EQ(log.lines(), expected_log) << c.name;
    EXPECT_EQ(f.routes.gmail_requests().size(), 1u) << c.name;
  }
}

TEST(GmailClient, SourceErrorsOfTheClientDisplayAsTheRunnerShowsThem) {
  EXPECT_EQ(to_source_error(GmailError::Transient{"HTTP 500"}, "messages.list").display(),
            "the source did not answer (HTTP 500 on messages.list)");
  EXPECT_EQ(to_source_error(GmailError::Transient{"userRateLimitExceeded"}, "batch messages.get").display(),
            "the source rate limited us (userRateLimitExceeded)");
  EXPECT_EQ(to_source_error(GmailError::Auth{"cloud-unavailable: Gmail access token HTTP 502"}, "gmail").display(),
            "the source did not answer (Gmail access token HTTP 502)");
  EXPECT_EQ(to_source_error(GmailError::Auth{"cloud-unavailable:x"}, "gmail"),
            SourceError(SourceError::Expired{"cloud-unavailable:x"}));
  EXPECT_EQ(to_source_error(GmailError::Api{"Gmail API error 409 on u", 409}, "users.watch"),
            SourceError(SourceError::Other{"Gmail API error 409 on u"}));
  EXPECT_EQ(to_source_error(GmailError::Malformed{"Gmail profile returned no emailAddress"}, "profile"),
            SourceError(SourceError::Other{"Gmail profile returned no emailAddress"}));
  EXPECT_EQ(to_source_error(GmailError::PermissionMissing{"p"}, "gmail"),
            SourceError(SourceError::PermissionMissing{"p"}));
}

TEST(GmailClient, TheApiBaseIsReadFromTheEnvironmentForEveryUrl) {
  ScopedEnv base("GMAIL_API_BASE", "http://127.0.0.1:9/");
  EXPECT_EQ(users_me_url(), "http://127.0.0.1:9/gmail/v1/users/me");
  EXPECT_EQ(gmail_batch_url(), "http://127.0.0.1:9/batch/gmail/v1");
  base.set("");
  EXPECT_EQ(users_me_url(), "https://gmail.googleapis.com/gmail/v1/users/me");
  base.set("///");
  EXPECT_EQ(users_me_url(), "/gmail/v1/users/me");
  base.set("http://x\xFF");
  EXPECT_EQ(gmail_api_base(), "https://gmail.googleapis.com");
  base.set(std::nullopt);
  EXPECT_EQ(gmail_api_base(), "https://gmail.googleapis.com");
}

TEST(GmailClient, ABatchSendCarriesItsBoundaryAndAFailedExchangeIsTransient) {
  GmailFixture f;
  ASSERT_EQ(source_result_text(run_gmail_task(f.client->ensure_access_token())), "ok");
  f.routes.push_gmail({.status = 200, .headers = {{"Content-Type", "multipart/mixed; boundary=r"}}, .body = "--r--"});
  auto answer = run_gmail_task(f.client->send_batch_request(f.client->cached_access_token(), "batch_x", "--batch_x--"));
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->body, "--r--");
  const auto gmail = f.routes.gmail_requests();
  ASSERT_EQ(gmail.size(), 1u);
  const std::string host = "Host: 127.0.0.1:" + std::to_string(f.server.port()) + "\r\nAccept: */*\r\n";
  EXPECT_EQ(gmail[0].raw, "POST /batch/gmail/v1 HTTP/1.1\r\n" + host +
                              "authorization: Bearer tok-1\r\ncontent-type: multipart/mixed; boundary=batch_x\r\n"
                              "Content-Length: 11\r\n\r\n--batch_x--");

  LogRecorder log;
  ScopedEnv elsewhere("GMAIL_API_BASE", "https://mail.example.org");
  auto refused = run_gmail_task(f.client->send_batch_request(f.client->cached_access_token(), "b", "x"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(),
            GmailError(GmailError::Transient{"transport: url_not_allowed: https://mail.example.org/batch/gmail/v1"}));
  EXPECT_EQ(log.lines(),
            (std::vector<std::string>{"info gmail batch messages.get: no answer (url_not_allowed: "
                                      "https://mail.example.org/batch/gmail/v1); reporting it to the caller"}));
}

struct GmailCountCase {
  std::string member;  // the JSON text of the member's value
  std::uint64_t expected;
};

TEST(GmailClient, CountFieldsReadDigitsAndNonNegativeIntegersOnly) {
  const std::vector<GmailCountCase> cases = {
      {R"("+42")", 42},
      {"42", 42},
      {R"("42")", 42},
      {R"("0")", 0},
      {R"("18446744073709551615")", 18446744073709551615u},
      {"18446744073709551615", 18446744073709551615u},
      {R"("-1")", 0},
      {R"("4.5")", 0},
      {R"("")", 0},
      {R"("+")", 0},
      {R"("-")", 0},
      {R"("++4")", 0},
      {R"(" 4")", 0},
      {"4.5", 0},
      {"4.0", 0},
      {"-1", 0},
      {"true", 0},
      {"null", 0},
      {R"("18446744073709551616")", 0},
      {"18446744073709551616", 0},
      {"[4]", 0},
  };
  for (const auto& c : cases) {
    auto object = ovik_kl::js::parse_json_object(R"({"messagesTotal":)" + c.member + "}");
    ASSERT_TRUE(object) << c.member;
    EXPECT_EQ(json_count_field(*object, "messagesTotal"), c.expected) << c.member;
  }
  EXPECT_EQ(json_count_field(json::object{}, "messagesTotal"), 0u);
}

}  // namespace
}  // namespace zelto::email::testing
