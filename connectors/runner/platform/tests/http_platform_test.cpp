#include "connectors/runner/platform/http_platform.hpp"

#include <exception>
#include <optional>
#include <tuple>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include "connectors/runner/platform/tests/support/fake_http_server.hpp"

namespace zelto::runner {
namespace {

namespace asio = boost::asio;
using asio::experimental::awaitable_operators::operator&&;
using asio::experimental::awaitable_operators::operator||;
using testing::FakeHttpServer;
using testing::ScriptedAnswer;
using namespace std::chrono_literals;

// Runs one task to its end on a fresh io_context of the calling thread.
template <class T>
T run(asio::awaitable<T> task) {
  asio::io_context context;
  std::optional<T> result;
  std::exception_ptr failure;
  asio::co_spawn(context, std::move(task), [&](std::exception_ptr error, T value) {
    failure = error;
    result = std::move(value);
  });
  context.run();
  if (failure) std::rethrow_exception(failure);
  return std::move(*result);
}

FetchResult fetch(const HttpPlatform& platform, HttpRequest request) { return run(platform.fetch(std::move(request))); }

std::string error_of(const FetchResult& result) { return result ? "<answered " + std::to_string(result->status) + ">" : result.error(); }

HttpPlatform loopback_platform() { return HttpPlatform::new_shared(std::nullopt); }

TEST(HttpPlatform, SendsTheRequestAsGivenAndAnswersStatusHeadersAndBody) {
  FakeHttpServer server;
  server.push_answer({.status = 201, .headers = {{"X-Trace", "t1"}, {"Content-Type", "application/json"}}, .body = "{\"ok\":true}"});
  const auto result = fetch(loopback_platform(), {.url = server.url("/v1/chat?x=1#frag"),
                                                  .method = "POST",
                                                  .headers = {{"content-type", "application/json"},
                                                              {"authorization", "Bearer k"},
                                                              {"x-dup", "1"},
                                                              {"x-dup", "2"}},
                                                  .body = "{\"a\":1}"});
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(result->status, 201);
  const HttpHeaders expected_headers = {
      {"x-trace", "t1"}, {"content-type", "application/json"}, {"content-length", "11"}};
  EXPECT_EQ(result->headers, expected_headers);
  EXPECT_EQ(result->body, "{\"ok\":true}");
  EXPECT_EQ(result->header("Content-Type"), "application/json");
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].raw, "POST /v1/chat?x=1 HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(server.port()) +
                                 "\r\nAccept: */*\r\ncontent-type: application/json\r\nauthorization: Bearer k\r\n"
                                 "x-dup: 1\r\nx-dup: 2\r\nContent-Length: 7\r\n\r\n{\"a\":1}");
}

TEST(HttpPlatform, SendsABodyWithoutAddingAContentType) {
  FakeHttpServer server;
  ASSERT_TRUE(fetch(loopback_platform(), {.url = server.url("/p"), .method = "PUT", .headers = {{"x-empty", ""}}, .body = "b"}));
  EXPECT_EQ(server.requests().at(0).raw, "PUT /p HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(server.port()) +
                                             "\r\nAccept: */*\r\nx-empty:\r\nContent-Length: 1\r\n\r\nb");
}

TEST(HttpPlatform, RefusesBeforeSendingAnything) {
  FakeHttpServer server;
  const std::string port = std::to_string(server.port());
  struct Case {
    HttpPlatform platform;
    HttpRequest request;
    std::string error;
  };
  const std::vector<Case> cases = {
      {HttpPlatform::new_shared("10.1.2.3:8000"),
       {.url = "http://10.1.2.3:8000/v1/chat", .headers = {{"authorization", "Bearer k"}}},
       "url_not_allowed: no key goes over plain http to http://10.1.2.3:8000/v1/chat"},
      {HttpPlatform::new_shared("127.0.0.2"),
       {.url = "HTTP://127.0.0.2/x", .headers = {{"AUTHORIZATION", ""}, {"X-Api-Key", " k "}}},
       "url_not_allowed: no key goes over plain http to HTTP://127.0.0.2/x"},
      // "8080" stands where the URL's password stands, so the text hides it.
      {HttpPlatform::new_shared("http://localhost:8080@remote.example"),
       {.url = "http://localhost:8080@remote.example/v1", .headers = {}},
       "url_not_allowed: http://localhost:***@remote.example/v1"},
      {HttpPlatform::new_shared("api.example.com"), {.url = "https://me:hunter2@other.example/v1?api_key=sk-1&q=a"},
       "url_not_allowed: https://me:***@other.example/v1?api_key=***&q=a"},
      {HttpPlatform::new_shared("10.1.2.3:8000"),
       {.url = "http://10.1.2.3:8000/v1?Access-Token=t-9#token=t-8", .headers = {{"x-api-key", "k"}}},
       "url_not_allowed: no key goes over plain http to http://10.1.2.3:8000/v1?Access-Token=***#token=***"},
      {HttpPlatform::new_shared("api.example.com"), {.url = "https://other.example/v1"}, "url_not_allowed: https://other.example/v1"},
      {HttpPlatform::new_shared("api.example.com"), {.url = "https://api.example.com:8443/v1"},
       "url_not_allowed: https://api.example.com:8443/v1"},
      {HttpPlatform::new_shared("192.168.1.20:8000"), {.url = "http://192.168.1.20/v1"}, "url_not_allowed: http://192.168.1.20/v1"},
      {HttpPlatform::create("https://cloud.example.com/base"), {.url = "http://gmail.googleapis.com/gmail/v1"},
       "url_not_allowed: http://gmail.googleapis.com/gmail/v1"},
      {HttpPlatform::create("https://cloud.example.com/base"), {.url = "https://mail.example.org/x"},
       "url_not_allowed: https://mail.example.org/x"},
      {loopback_platform(), {.url = "http://exa mple.com/"}, "bad url: invalid domain character"},
      {loopback_platform(), {.url = "/relative"}, "bad url: relative URL without a base"},
      {loopback_platform(), {.url = "http://127.0.0.1:99999/"}, "bad url: invalid port number"},
      {loopback_platform(), {.url = server.url("/"), .method = "GE T"}, "bad method: invalid HTTP method"},
      {loopback_platform(), {.url = server.url("/"), .headers = {{"x-bad", "a\r\nInjected: 1"}}}, "builder error"},
      {loopback_platform(), {.url = server.url("/"), .headers = {{"bad name", "v"}}}, "builder error"},
  };
  for (const auto& c : cases) EXPECT_EQ(error_of(fetch(c.platform, c.request)), c.error) << c.request.url;
  EXPECT_EQ(server.request_count(), 0u);
}

TEST(HttpPlatform, LetsAKeyReachThisComputerOverPlainHttp) {
  FakeHttpServer server;
  const std::string url = "http://127.1:" + std::to_string(server.port()) + "/v1";
  const auto result = fetch(HttpPlatform::create(std::nullopt), {.url = url, .headers = {{"authorization", "Bearer k"}}});
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(server.requests().at(0).target, "/v1");
}

TEST(HttpPlatform, ReturnsARedirectWithoutFollowingIt) {
  FakeHttpServer server;
  server.push_answer({.status = 302, .headers = {{"Location", server.url("/elsewhere")}}});
  const auto result = fetch(loopback_platform(), {.url = server.url("/start")});
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(result->status, 302);
  EXPECT_EQ(result->header("location"), server.url("/elsewhere"));
  EXPECT_EQ(server.request_count(), 1u);
}

TEST(HttpPlatform, DecodesTheBodyByItsCharsetOrByteOrderMark) {
  FakeHttpServer server;
  server.push_answer({.headers = {{"Content-Type", "text/plain; charset=\"ISO-8859-1\""}}, .body = "caf\xE9 \x80"});
  server.push_answer({.headers = {{"Content-Type", "text/plain; charset=iso-8859-1"}},
                      .body = std::string("\xFF\xFEh\0i\0\x3D\xD8\x00\xDE", 10)});
  const auto latin = fetch(loopback_platform(), {.url = server.url("/a")});
  const auto utf16 = fetch(loopback_platform(), {.url = server.url("/b")});
  ASSERT_TRUE(latin && utf16);
  EXPECT_EQ(latin->body, "caf\u00E9 \u20AC");
  EXPECT_EQ(utf16->body, "hi\U0001F600");
}

TEST(HttpPlatform, LeavesOutHeadersWithBytesOutsideVisibleAscii) {
  FakeHttpServer server;
  server.push_answer({.raw = "HTTP/1.1 200 OK\r\nX-Good: a\tb\r\nX-Bad: caf\xC3\xA9\r\nContent-Length: 2\r\n\r\nok"});
  const auto result = fetch(loopback_platform(), {.url = server.url("/")});
  ASSERT_TRUE(result) << result.error();
  const HttpHeaders expected = {{"x-good", "a\tb"}, {"content-length", "2"}};
  EXPECT_EQ(result->headers, expected);
}

TEST(HttpPlatform, ReusesOneConnectionPoolPerInstance) {
  FakeHttpServer server;
  const auto platform = loopback_platform();
  ASSERT_TRUE(fetch(platform, {.url = server.url("/1")}));
  ASSERT_TRUE(fetch(platform, {.url = server.url("/2")}));
  EXPECT_EQ(server.accepted_connections(), 1u);
  ASSERT_TRUE(fetch(loopback_platform(), {.url = server.url("/3")}));
  EXPECT_EQ(server.accepted_connections(), 2u);
}

asio::awaitable<std::optional<FetchResult>> fetch_or_give_up(HttpPlatform platform, HttpRequest request,
                                                            std::chrono::milliseconds patience) {
  asio::steady_timer timer(co_await asio::this_coro::executor, patience);
  auto exchange = platform.fetch(std::move(request));
  auto wait = timer.async_wait(asio::use_awaitable);
  auto either = std::move(exchange) || std::move(wait);
  auto outcome = co_await std::move(either);
  if (outcome.index() == 0) co_return std::get<0>(std::move(outcome));
  co_return std::nullopt;
}

TEST(HttpPlatform, CancellingTheTaskClosesTheConnection) {
  FakeHttpServer server;
  server.push_answer({.silent = true});
  const auto outcome = run(fetch_or_give_up(loopback_platform(), {.url = server.url("/slow")}, 200ms));
  EXPECT_FALSE(outcome.has_value());
  EXPECT_TRUE(server.wait_for_closed_connections(1, 10s));
  EXPECT_EQ(server.request_count(), 1u);
}

// A cancelled exchange is ended on the client's own thread, which removes that transfer
// alone: another exchange of the same pool, in flight at the same moment, gets its answer.
TEST(HttpPlatform, CancellingOneExchangeLeavesTheOthersInFlightIntact) {
  FakeHttpServer server;
  server.set_responder([](const testing::RecordedRequest& request) -> std::optional<ScriptedAnswer> {
    if (request.target == "/cut") return ScriptedAnswer{.silent = true};
    return ScriptedAnswer{.body = "kept", .delay = 400ms};
  });
  const auto platform = loopback_platform();
  auto both = [&]() -> asio::awaitable<std::tuple<std::optional<FetchResult>, FetchResult>> {
    auto cut = fetch_or_give_up(platform, {.url = server.url("/cut")}, 100ms);
    auto kept = platform.fetch({.url = server.url("/kept")});
    auto together = std::move(cut) && std::move(kept);
    co_return co_await std::move(together);
  };
  const auto [cut, kept] = run(both());
  EXPECT_FALSE(cut.has_value());
  ASSERT_TRUE(kept) << kept.error();
  EXPECT_EQ(kept->body, "kept");
  EXPECT_TRUE(server.wait_for_closed_connections(1, 10s));
  EXPECT_EQ(server.request_count(), 2u);
  EXPECT_EQ(server.accepted_connections(), 2u);
  EXPECT_EQ(server.closed_connections(), 1u) << "only the cancelled exchange loses its connection";
}

TEST(HttpPlatform, TheTotalLimitEndsASlowExchange) {
  FakeHttpServer server;
  server.push_answer({.body = "late", .delay = 5s});
  server.push_answer({.raw = "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\npartial"});
  const auto platform = HttpPlatform::with_rule([](const Url&) { return true; }, {.total = 300ms});
  EXPECT_EQ(error_of(fetch(platform, {.url = server.url("/head")})), "error sending request for url (" + server.url("/head") + ")");
  EXPECT_EQ(error_of(fetch(platform, {.url = server.url("/body")})), "request or response body error");
  EXPECT_TRUE(server.wait_for_closed_connections(2, 10s));
}

// A failure after the head carries the answer's status; one before it carries none, so
// a caller tells a body that broke off from a request that never got an answer.
TEST(HttpPlatform, ADetailedFailureNamesTheStatusOnlyWhenTheHeadArrived) {
  FakeHttpServer server;
  server.push_answer({.raw = "HTTP/1.1 500 Internal Server Error\r\nContent-Length: 100\r\n\r\npartial"});
  server.push_answer({.silent = true});
  const auto platform = HttpPlatform::with_rule([](const Url&) { return true; }, {.total = 300ms});
  auto broken = run(platform.fetch_detailed({.url = server.url("/body")}));
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().text, "request or response body error");
  EXPECT_EQ(broken.error().status, std::optional<std::uint16_t>(500));
  auto silent = run(platform.fetch_detailed({.url = server.url("/head")}));
  ASSERT_FALSE(silent);
  EXPECT_EQ(silent.error().text, "error sending request for url (" + server.url("/head") + ")");
  EXPECT_EQ(silent.error().status, std::nullopt);
  auto refused = run(HttpPlatform::with_rule([](const Url&) { return false; }, {}).fetch_detailed({.url = server.url("/x")}));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text, "url_not_allowed: " + server.url("/x"));
  EXPECT_EQ(refused.error().status, std::nullopt);
}

TEST(HttpPlatform, ABodyPastTheCapFailsTheFetch) {
  FakeHttpServer server;
  server.push_answer({.body = std::string((std::size_t{8} << 20) + 1, 'x')});
  server.push_answer({.body = std::string(std::size_t{8} << 20, 'y')});
  EXPECT_EQ(error_of(fetch(loopback_platform(), {.url = server.url("/big")})), "response body too large");
  const auto at_cap = fetch(loopback_platform(), {.url = server.url("/cap")});
  ASSERT_TRUE(at_cap) << at_cap.error();
  EXPECT_EQ(at_cap->body.size(), std::size_t{8} << 20);
}

// The mail source's answers have no size limit (a batch of full messages passes any
// cap); the model providers' instances keep theirs.
TEST(HttpPlatform, TheMailSourceReadsAnyBodySizeWhileAProvidersInstanceKeepsItsCap) {
  FakeHttpServer server;
  const std::string nine_mib((std::size_t{9} << 20), 'm');
  server.push_answer({.body = nine_mib});
  server.push_answer({.body = nine_mib});
  const auto mail = fetch(HttpPlatform::create(server.url("/")), {.url = server.url("/batch/gmail/v1")});
  ASSERT_TRUE(mail) << mail.error();
  EXPECT_EQ(mail->body, nine_mib);
  EXPECT_EQ(error_of(fetch(HttpPlatform::new_shared(std::nullopt), {.url = server.url("/v1/chat")})),
            "response body too large");
}

TEST(HttpPlatform, AConnectionFailureNamesTheUrl) {
  std::uint16_t port = 0;
  {
    FakeHttpServer closed;
    port = closed.port();
  }
  const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/gone";
  EXPECT_EQ(error_of(fetch(loopback_platform(), {.url = url})), "error sending request for url (" + url + ")");
}

TEST(HttpPlatform, AConnectionFailureHidesTheSecretsOfItsUrl) {
  std::uint16_t port = 0;
  {
    FakeHttpServer closed;
    port = closed.port();
  }
  const std::string authority = "127.0.0.1:" + std::to_string(port);
  const std::string error = error_of(fetch(loopback_platform(), {.url = "http://u:pw@" + authority + "/x?key=sk-1&q=a"}));
  EXPECT_EQ(error, "error sending request for url (http://u:***@" + authority + "/x?key=***&q=a)");
}

}  // namespace
}  // namespace zelto::runner
