/*
 * Checks the two calls made to the cloud about a session, looking one up and ending a refused one,
 * against a local HTTP server that plays back scripted answers and records requests. Lookups pass
 * through look_up() and are flattened by shown() into one line of text, so a table can compare
 * identities, empty results and both kinds of failure alike. For the sign-out the tests look at
 * the recorded request and at the warnings in the auth log, as the call's effects show there.
 */
#include "app/src/auth/session_calls.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "app/src/net/tests/support/task_runner.hpp"
#include "connectors/runner/platform/tests/support/fake_http_server.hpp"
#include "kl/core/tests/support/log_capture.hpp"
#include "kl/js/json.hpp"

namespace zelto::auth {
namespace {

using namespace std::chrono_literals;
using testing::FakeHttpServer;
using testing::ScriptedAnswer;

// A lookup has three layers, and the order of the checks follows them: first an error, which is
// either definitive or may pass, then a success without an identity, and last the identity itself.
// The inner value may be looked at only once the error is ruled out.
std::string shown(const SessionLookup& lookup) {
  if (!lookup) return std::string(lookup.error().definitive ? "definitive: " : "may pass: ") + lookup.error().message;
  if (!*lookup) return "none";
  return "identity " + (*lookup)->id + " " + (*lookup)->email;
}

// The base deliberately ends in two slashes; the request must still go to "/api/auth/get-session",
// so the call has to trim them. The limit is handed to the HTTP client.
SessionLookup look_up(FakeHttpServer& server, std::chrono::milliseconds limit = 10s) {
  return testing::run_task(fetch_session_identity(sign_in_service_client(limit), server.url("//"), "s3ss"));
}

TEST(FetchSessionIdentity, AsksTheCloudWithTheBearerAndReadsItsAnswer) {
  FakeHttpServer server;
  server.push_answer({.headers = {{"Content-Type", "application/json"}},
                      .body = R"({"user":{"id":"acct_1-x","email":"a@b.c","name":"A"},"session":{}})"});
  EXPECT_EQ(shown(look_up(server)), "identity acct_1-x a@b.c");
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "GET");
  EXPECT_EQ(requests[0].target, "/api/auth/get-session");
  // Collects every authorization header instead of stopping at the first, so one sent twice would
  // fail the comparison.
  std::vector<std::pair<std::string, std::string>> bearer;
  for (const auto& [name, value] : requests[0].headers) {
    if (name == "authorization") bearer.emplace_back(name, value);
  }
  EXPECT_EQ(bearer, (std::vector<std::pair<std::string, std::string>>{{"authorization", "Bearer s3ss"}}));
}

// A definitive failure means that asking again won't help; the others may clear up. Of the
// statuses tried here, 401, 404 and 302 are definitive, while 408, 429 and the 5xx ones may pass.
// Text that isn't JSON may pass too, but JSON without a usable user is definitive.
TEST(FetchSessionIdentity, TellsDefinitiveFailuresFromPassingOnes) {
  const std::string not_json = "<html>busy</html>";
  const std::string letters_128(128, 'a');
  const std::string letters_129(129, 'a');
  struct Case {
    ScriptedAnswer answer;
    std::string expected;
  };
  // The 302 is reported as it stands, so redirects aren't followed. The raw answer announces 100
  // bytes and sends 7, and the read error is reported in place of its 500 status. A body of "null"
  // means no session, which is no error. An id may have 128 characters but not 129. The id "a.b"
  // with an empty email is reported as a missing email, so both fields are checked for presence
  // before the id's characters are. For the non-JSON body the expected text comes from the parser
  // itself, so its wording isn't fixed here.
  const std::vector<Case> cases = {
      {{.status = 401, .body = "{}"}, "definitive: get-session answered 401 Unauthorized"},
      {{.status = 404}, "definitive: get-session answered 404 Not Found"},
      {{.status = 302, .headers = {{"Location", "/elsewhere"}}}, "definitive: get-session answered 302 Found"},
      {{.status = 503}, "may pass: get-session answered 503 Service Unavailable"},
      {{.status = 408}, "may pass: get-session answered 408 Request Timeout"},
      {{.status = 429}, "may pass: get-session answered 429 Too Many Requests"},
      {{.status = 599}, "may pass: get-session answered 599 <unknown status code>"},
      {{.raw = "HTTP/1.1 500 Internal Server Error\r\nContent-Length: 100\r\n\r\n{\"user\""},
       "may pass: get-session body read error: request or response body error"},
      {{.body = "null"}, "none"},
      {{.body = "{}"}, "definitive: get-session response missing user.id"},
      {{.body = R"({"user":{"id":"","email":"a@b.c"}})"}, "definitive: get-session response missing user.id"},
      {{.body = R"({"user":{"id":7,"email":"a@b.c"}})"}, "definitive: get-session response missing user.id"},
      {{.body = R"({"user":{"id":")" + letters_128 + R"(","email":"a@b.c"}})"}, "identity " + letters_128 + " a@b.c"},
      {{.body = R"({"user":{"id":")" + letters_129 + R"(","email":"a@b.c"}})"},
       "definitive: the account id \"" + letters_129 + "\" is not 1 to 128 letters, digits, '_' or '-'"},
      {{.body = R"({"user":{"id":"a.b","email":"a@b.c"}})"},
       "definitive: the account id \"a.b\" is not 1 to 128 letters, digits, '_' or '-'"},
      {{.body = R"({"user":{"id":"a b\n","email":"a@b.c"}})"},
       "definitive: the account id \"a b\\n\" is not 1 to 128 letters, digits, '_' or '-'"},
      {{.body = R"({"user":{"id":"a.b","email":""}})"}, "definitive: get-session response missing user.email"},
      {{.body = R"({"user":{"id":"ab"}})"}, "definitive: get-session response missing user.email"},
      {{.body = not_json}, "may pass: invalid get-session response: " + ovik_kl::js::parse_json(not_json).error()},
  };
  for (const auto& c : cases) {
    FakeHttpServer server;
    server.push_answer(c.answer);
    // Half a second bounds the case whose announced body never arrives in full.
    EXPECT_EQ(shown(look_up(server, 500ms)), c.expected);
  }
}

TEST(FetchSessionIdentity, NoAnswerIsATransportError) {
  std::uint16_t port = 0;
  {
    // Lives just long enough to be given a port; once it is destroyed nothing listens there, so
    // the connection attempt fails. The number has to be copied out before the scope ends.
    FakeHttpServer gone;
    port = gone.port();
  }
  const std::string base = "http://127.0.0.1:" + std::to_string(port);
  const auto lookup = testing::run_task(fetch_session_identity(sign_in_service_client(5s), base, "s"));
  EXPECT_EQ(shown(lookup), "may pass: get-session transport error: error sending request for url (" + base +
                               "/api/auth/get-session)");
}

// No answer is scripted, and the empty log at the end shows that the server's default reply counts
// as success.
TEST(EndRefusedSession, PostsAnEmptyJsonObjectWithTheBearer) {
  FakeHttpServer server;
  ovik_kl::testing::LogCapture log(kAuthLogTarget);
  testing::run_task(end_refused_session(sign_in_service_client(5s), server.url("/"), "s3ss"));
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[0].target, "/api/auth/sign-out");
  EXPECT_EQ(requests[0].body, "{}");
  std::vector<std::pair<std::string, std::string>> ours;
  for (const auto& [name, value] : requests[0].headers) {
    // Keeps the two headers the call must set and leaves out those the HTTP client adds. They are
    // compared as a list, so their order and number count as well.
    if (name == "authorization" || name == "content-type") ours.emplace_back(name, value);
  }
  EXPECT_EQ(ours, (std::vector<std::pair<std::string, std::string>>{{"authorization", "Bearer s3ss"},
                                                                     {"content-type", "application/json"}}));
  EXPECT_TRUE(log.lines().empty());
}

// Covers both ways the call can fail, no connection at all and an error status, with one warning
// for each. A failed sign-out is logged and doesn't stop the caller, so the second call runs after
// the first has failed.
TEST(EndRefusedSession, LogsOneWarningWhenTheCloudDoesNotEndIt) {
  std::uint16_t port = 0;
  {
    FakeHttpServer gone;
    port = gone.port();
  }
  FakeHttpServer refusing;
  refusing.push_answer({.status = 500, .body = "not read"});
  ovik_kl::testing::LogCapture log(kAuthLogTarget);
  const std::string closed_base = "http://127.0.0.1:" + std::to_string(port);
  testing::run_task(end_refused_session(sign_in_service_client(5s), closed_base, "s"));
  testing::run_task(end_refused_session(sign_in_service_client(5s), refusing.url(""), "s"));
  const auto lines = log.lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].level, spdlog::level::warn);
  EXPECT_EQ(lines[0].text, "the cloud did not end the refused session: error sending request for url (" +
                               closed_base + "/api/auth/sign-out)");
  EXPECT_EQ(lines[1].level, spdlog::level::warn);
  // Names the status alone; the scripted body "not read" must not turn up in the warning.
  EXPECT_EQ(lines[1].text, "the cloud did not end the refused session: 500 Internal Server Error");
}

// The sign-out's body is never read: a refusal whose body is held back returns as soon
// as its head is in, long before the client's limit.
TEST(EndRefusedSession, ReturnsWithoutWaitingForTheBody) {
  FakeHttpServer refusing;
  refusing.push_answer({.raw = "HTTP/1.1 401 Unauthorized\r\nContent-Length: 100\r\n\r\nabc"});
  ovik_kl::testing::LogCapture log(kAuthLogTarget);
  const auto started = std::chrono::steady_clock::now();
  testing::run_task(end_refused_session(sign_in_service_client(10s), refusing.url(""), "s"));
  // Waiting for the 97 missing bytes would last until the client's 10s limit, so a bound of 1s
  // tells the two apart and still leaves room for a slow machine.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 1s);
  const auto lines = log.lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].text, "the cloud did not end the refused session: 401 Unauthorized");
}

}  // namespace
}  // namespace zelto::auth
