/*
 * Runs `cloud_token_request` against a fake HTTP server and compares its outcome as one line of
 * text. A test creates a `FakeCloud`, which names its own server in CLOUD_AUTH_URL, queues the
 * answers before calling, and runs the coroutine to its end through `run_task`. What the server
 * recorded is then checked as well: the request and connection counts show that redirects are not
 * followed and that refused addresses are never contacted.
 */
#include "app/src/net/cloud_token.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "app/src/net/tests/support/task_runner.hpp"
#include "connectors/runner/platform/tests/support/fake_http_server.hpp"
#include "kl/js/json.hpp"

namespace zelto::net {
namespace {

using namespace std::chrono_literals;
using testing::FakeHttpServer;
using testing::ScopedEnv;
using testing::ScriptedAnswer;

using TokenAnswer = std::expected<std::string, std::string>;

// The fake cloud, named by CLOUD_AUTH_URL as the one local service that may get the session.
struct FakeCloud {
  FakeHttpServer server;
  // The initializer asks `server` for its port, and members are initialized in declaration order,
  // so `server` has to stay declared above this one.
  ScopedEnv env{"CLOUD_AUTH_URL", "http://127.0.0.1:" + std::to_string(server.port())};

  TokenAnswer token(std::string base_suffix = "", std::chrono::nanoseconds limit = 20s,
                    std::string path = "/api/auth/token") {
    // The last argument is the session, which must reappear as "Bearer s3ss"; the one before it
    // names the JSON member that holds the token in the answer.
    return testing::run_task(cloud_token_request(limit, server.url("") + base_suffix, std::move(path), "token", "s3ss"));
  }
};

// The prefix keeps outcomes apart that could otherwise look alike: an empty token shows as "token
// ", which no error can produce.
std::string shown(const TokenAnswer& answer) { return answer ? "token " + *answer : "error " + answer.error(); }

TEST(CloudTokenRequest, SendsTheSessionToThePathAfterEveryTrailingSlash) {
  FakeCloud cloud;
  // Answers are served in the order they are queued, so "t-1" belongs to the first call and "t-2"
  // to the second.
  cloud.server.push_answer({.headers = {{"Content-Type", "application/json"}}, .body = R"({"token":"t-1"})"});
  cloud.server.push_answer({.body = R"({"token":"t-2"})"});
  EXPECT_EQ(shown(cloud.token("///")), "token t-1");
  EXPECT_EQ(shown(cloud.token("/")), "token t-2");
  const auto requests = cloud.server.requests();
  ASSERT_EQ(requests.size(), 2u);
  for (const auto& request : requests) {
    EXPECT_EQ(request.method, "GET");
    EXPECT_EQ(request.target, "/api/auth/token");
    // Values are gathered under both spellings, so comparing with a one-element list also shows
    // that the header was not sent twice.
    std::vector<std::string> authorization;
    for (const auto& [name, value] : request.headers) {
      if (name == "authorization" || name == "Authorization") authorization.push_back(value);
    }
    EXPECT_EQ(authorization, std::vector<std::string>{"Bearer s3ss"});
    EXPECT_EQ(request.body, "");
  }
}

TEST(CloudTokenRequest, AnswersByStatusAndBody) {
  struct Case {
    std::string name;
    ScriptedAnswer answer;
    std::string expected;
  };
  // Used both as the body and to ask `parse_json` for its error, so the expected text follows the
  // parser's own wording.
  const std::string not_json = "<html>oops</html>";
  // The 401 case holds a usable token to show that the status decides before the body. The last
  // two send the same byte E9: declared as ISO-8859-1 it becomes the UTF-8 pair C3 A9, but without
  // a charset it is read as UTF-8, where it is malformed and turns into the replacement character
  // EF BF BD.
  const std::vector<Case> cases = {
      {"redirect", {.status = 302, .headers = {{"Location", "/elsewhere"}}}, "error the token request answered 302 Found"},
      {"unauthorized", {.status = 401, .body = R"({"token":"x"})"}, "error the token request answered 401 Unauthorized"},
      {"no phrase", {.status = 599}, "error the token request answered 599 <unknown status code>"},
      {"empty token", {.body = R"({"token":""})"}, "token "},
      {"number", {.body = R"({"token":5})"}, "error the token answer holds no token"},
      {"null", {.body = R"({"token":null})"}, "error the token answer holds no token"},
      {"nested object", {.body = R"({"token":{"v":"x"}})"}, "error the token answer holds no token"},
      {"array", {.body = "[]"}, "error the token answer holds no token"},
      {"empty object", {.body = "{}"}, "error the token answer holds no token"},
      {"not JSON", {.body = not_json}, "error " + ovik_kl::js::parse_json(not_json).error()},
      {"latin-1 by charset",
       {.headers = {{"Content-Type", "application/json; charset=ISO-8859-1"}}, .body = "{\"token\":\"caf\xE9\"}"},
       "token caf\xC3\xA9"},
      {"no charset", {.headers = {{"Content-Type", "application/json"}}, .body = "{\"token\":\"caf\xE9\"}"},
       "token caf\xEF\xBF\xBD"},
  };
  for (const auto& c : cases) {
    // A new server for each case keeps the request count below at exactly one.
    FakeCloud cloud;
    cloud.server.push_answer(c.answer);
    EXPECT_EQ(shown(cloud.token()), c.expected) << c.name;
    EXPECT_EQ(cloud.server.request_count(), 1u) << c.name << ": a redirect must not be followed";
  }
}

// A refused answer is not read: the status names it even when its body breaks off.
TEST(CloudTokenRequest, ARefusedAnswerWhoseBodyBreaksOffStillNamesItsStatus) {
  FakeCloud cloud;
  // The head promises 50 bytes but only 4 follow. The second answer is cut short in the same way
  // with status 200, where the body is needed, so there the break itself is the error.
  cloud.server.push_answer({.raw = "HTTP/1.1 503 Service Unavailable\r\nContent-Length: 50\r\n\r\nhalf"});
  cloud.server.push_answer({.raw = "HTTP/1.1 200 OK\r\nContent-Length: 50\r\n\r\n{\"tok"});
  EXPECT_EQ(shown(cloud.token("", 500ms)), "error the token request answered 503 Service Unavailable");
  EXPECT_EQ(shown(cloud.token("", 500ms)), "error request or response body error");
}

// The body of a refusal is never read: a refusal whose body is held back answers as soon
// as its head is in, long before the call's limit.
TEST(CloudTokenRequest, ARefusalAnswersWithoutWaitingForItsBody) {
  FakeCloud cloud;
  cloud.server.push_answer({.raw = "HTTP/1.1 401 Unauthorized\r\nContent-Length: 100\r\n\r\nabc"});
  // The bound of 1s is far below the 20s limit, so waiting for the 97 bytes that never come would
  // fail the test.
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(shown(cloud.token("", 20s)), "error the token request answered 401 Unauthorized");
  EXPECT_LT(std::chrono::steady_clock::now() - started, 1s);
}

TEST(CloudTokenRequest, TheLimitEndsASlowAnswerWithTheClientsText) {
  FakeCloud cloud;
  cloud.server.push_answer({.body = R"({"token":"late"})", .delay = 3s});
  // The doubled word is intended: the first "error" comes from `shown`, the second begins the
  // client's own text.
  EXPECT_EQ(shown(cloud.token("", 1s)), "error error sending request for url (" + cloud.server.url("/api/auth/token") + ")");
}

TEST(CloudTokenRequest, RefusesAnotherLocalServiceBeforeConnecting) {
  FakeCloud cloud;
  // Also a server on this computer, but on another port than the one CLOUD_AUTH_URL names, and
  // that alone must refuse it.
  FakeHttpServer other;
  const auto answer =
      testing::run_task(cloud_token_request(5s, other.url("/"), "/api/auth/token", "token", "s3ss"));
  EXPECT_EQ(shown(answer), "error url_not_allowed: no local service may be given a credential");
  EXPECT_EQ(other.accepted_connections(), 0u);
  EXPECT_EQ(cloud.server.accepted_connections(), 0u);
}

TEST(CloudTokenRequest, RefusesEveryAddressWhenNoLocalCloudIsNamed) {
  FakeHttpServer server;
  // Removes the variable for this test, so even the local server started above is no permitted
  // target.
  ScopedEnv env{"CLOUD_AUTH_URL", std::nullopt};
  const auto local = testing::run_task(cloud_token_request(5s, server.url("/"), "/api/auth/token", "token", "s"));
  EXPECT_EQ(shown(local), "error url_not_allowed: no local service may be given a credential");
  // The refusals differ by kind: a local address gets the fixed sentence, another host gets its
  // URL back, and an address that does not parse gets the parser's reason.
  const auto elsewhere = testing::run_task(cloud_token_request(5s, "https://example.test", "/me/ai-credential", "relay_token", "s"));
  EXPECT_EQ(shown(elsewhere), "error url_not_allowed: https://example.test/me/ai-credential");
  const auto broken = testing::run_task(cloud_token_request(5s, "http://[::1", "/x", "token", "s"));
  EXPECT_EQ(shown(broken), "error url_not_allowed: invalid IPv6 address");
  EXPECT_EQ(server.accepted_connections(), 0u);
}

}  // namespace
}  // namespace zelto::net
