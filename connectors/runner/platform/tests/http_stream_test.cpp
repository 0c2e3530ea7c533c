// The streaming and head-only reads of HttpPlatform, against the loopback fake server.
#include <chrono>
#include <exception>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include "connectors/runner/platform/http_platform.hpp"
#include "connectors/runner/platform/tests/support/fake_http_server.hpp"
#include "kl/js/fault.hpp"

namespace zelto::runner {
namespace {

namespace asio = boost::asio;
using testing::FakeHttpServer;
using testing::ScriptedAnswer;
using namespace std::chrono_literals;

template <class T>
T run_stream_task(asio::awaitable<T> task) {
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

HttpPlatform open_platform(HttpClientLimits limits = {}) {
  return HttpPlatform::with_rule([](const Url&) { return true; }, std::move(limits));
}

// What the sinks saw, in the order they saw it: "head <status>" once, then "body" for the
// first chunk (later chunks only extend `body`).
struct StreamLog {
  std::vector<std::string> order;
  std::optional<StreamHead> head;
  std::string body;
  std::size_t chunks = 0;
};

asio::awaitable<StreamResult> stream_into(HttpPlatform platform, HttpRequest request, StreamLog& log,
                                          bool keep_reading = true) {
  auto task = platform.fetch_streaming(
      std::move(request),
      [&log, keep_reading](const StreamHead& head) {
        log.order.push_back("head " + std::to_string(head.status));
        log.head = head;
        return keep_reading;
      },
      [&log](std::span<const std::uint8_t> bytes) {
        if (log.chunks++ == 0) log.order.push_back("body");
        log.body.append(reinterpret_cast<const char*>(bytes.data()), bytes.size());
      });
  StreamResult result = co_await std::move(task);
  co_return result;
}

std::string failure_text(const StreamResult& result) { return result ? "<ok>" : result.error().text; }

TEST(HttpStream, HandsOverEveryHeaderThenTheBodyAsSent) {
  FakeHttpServer server;
  // A chunked body with a repeated header, a value that is not UTF-8, one that is, and
  // a gzip label that must not be undone.
  server.push_answer({.raw = "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nX-Dup: 1\r\nx-dup: 2\r\n"
                             "X-Odd: caf\xE9\r\nX-Word: \xC3\xA9t\xC3\xA9  \r\nContent-Encoding: gzip\r\n"
                             "Transfer-Encoding: chunked\r\n\r\n2\r\nhi\r\n3\r\n\x1F\x8B\x08\r\n0\r\n\r\n"});
  StreamLog log;
  const auto result = run_stream_task(stream_into(open_platform(), {.url = server.url("/s")}, log));
  ASSERT_TRUE(result) << failure_text(result);
  EXPECT_EQ(log.order, (std::vector<std::string>{"head 200", "body"}));
  const HttpHeaders expected = {{"content-type", "text/plain"},       {"x-dup", "1"},
                                {"x-dup", "2"},                       {"x-odd", "caf\xEF\xBF\xBD"},
                                {"x-word", "\xC3\xA9t\xC3\xA9"},      {"content-encoding", "gzip"},
                                {"transfer-encoding", "chunked"}};
  EXPECT_EQ(log.head->headers, expected);
  EXPECT_EQ(log.body, "hi\x1F\x8B\x08");
  // Curl asked for no content encoding.
  EXPECT_EQ(server.requests().at(0).raw.find("Accept-Encoding"), std::string::npos);
}

TEST(HttpStream, StreamsARedirectAndAnEmptyBodyAsTheyAre) {
  FakeHttpServer server;
  server.push_answer({.status = 302, .headers = {{"Location", server.url("/elsewhere")}}});
  StreamLog log;
  const auto result = run_stream_task(stream_into(open_platform(), {.url = server.url("/start")}, log));
  ASSERT_TRUE(result) << failure_text(result);
  EXPECT_EQ(log.order, std::vector<std::string>{"head 302"});
  EXPECT_EQ(log.head->headers,
            (HttpHeaders{{"location", server.url("/elsewhere")}, {"content-length", "0"}}));
  EXPECT_EQ(server.request_count(), 1u);
}

// The head sink ends the transfer: the held body is never waited for and the connection
// is closed rather than pooled.
TEST(HttpStream, AHeadSinkThatSaysStopEndsTheTransfer) {
  FakeHttpServer server;
  server.push_answer({.raw = "HTTP/1.1 401 Unauthorized\r\nContent-Length: 100\r\n\r\nabc"});
  StreamLog log;
  const auto result = run_stream_task(stream_into(open_platform(), {.url = server.url("/x")}, log, false));
  ASSERT_TRUE(result) << failure_text(result);
  EXPECT_EQ(log.order, std::vector<std::string>{"head 401"});
  EXPECT_TRUE(server.wait_for_closed_connections(1, 10s));
}

// Before the head the failure has no status and the sinks saw nothing; after it the
// failure carries the status.
TEST(HttpStream, AFailureNamesTheStatusOnlyAfterTheHead) {
  FakeHttpServer server;
  server.push_answer({.raw = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nhi\r\nzz\r\n"});
  StreamLog broken_log;
  const auto broken = run_stream_task(stream_into(open_platform(), {.url = server.url("/cut")}, broken_log));
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().status, std::optional<std::uint16_t>(200));
  EXPECT_EQ(broken.error().text, "request or response body error");
  EXPECT_EQ(broken_log.order, (std::vector<std::string>{"head 200", "body"}));

  StreamLog refused_log;
  const auto refused =
      run_stream_task(stream_into(open_platform(), {.url = server.url("/m"), .method = "GE T"}, refused_log));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text, "bad method: invalid HTTP method");
  EXPECT_EQ(refused.error().status, std::nullopt);
  EXPECT_TRUE(refused_log.order.empty());
  EXPECT_EQ(server.request_count(), 1u);
}

TEST(HttpStream, CancellingTheTaskMidBodyClosesTheConnection) {
  FakeHttpServer server;
  server.push_answer({.raw = "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nabc"});
  StreamLog log;
  auto give_up = [&]() -> asio::awaitable<std::optional<StreamResult>> {
    using asio::experimental::awaitable_operators::operator||;
    asio::steady_timer timer(co_await asio::this_coro::executor, 300ms);
    auto exchange = stream_into(open_platform(), {.url = server.url("/slow")}, log);
    auto wait = timer.async_wait(asio::use_awaitable);
    auto either = std::move(exchange) || std::move(wait);
    auto outcome = co_await std::move(either);
    if (outcome.index() == 0) co_return std::get<0>(std::move(outcome));
    co_return std::nullopt;
  };
  EXPECT_EQ(run_stream_task(give_up()), std::nullopt);
  EXPECT_EQ(log.body, "abc");
  EXPECT_TRUE(server.wait_for_closed_connections(1, 10s));
}

TEST(HttpStream, ASinkThatThrowsEndsTheTransferWithItsException) {
  FakeHttpServer server;
  server.push_answer({.raw = "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nabc"});
  auto task = open_platform().fetch_streaming(
      {.url = server.url("/t")}, [](const StreamHead&) { return true; },
      [](std::span<const std::uint8_t>) { throw std::runtime_error("sink broke"); });
  EXPECT_THROW(run_stream_task(std::move(task)), std::runtime_error);
  EXPECT_TRUE(server.wait_for_closed_connections(1, 10s));
}

// The head-only read answers with the head although the body is held back; the request
// goes out whole.
TEST(HttpStream, AHeadOnlyFetchNeverWaitsForTheBody) {
  FakeHttpServer server;
  server.push_answer({.raw = "HTTP/1.1 401 Unauthorized\r\nContent-Length: 100\r\nX-Why: no\r\n\r\nabc"});
  const auto answer = run_stream_task(open_platform({.total = 10s}).fetch_head(
      {.url = server.url("/token"), .method = "POST", .body = "grant=x"}));
  ASSERT_TRUE(answer) << answer.error().text;
  EXPECT_EQ(answer->status, 401);
  EXPECT_EQ(answer->headers, (HttpHeaders{{"content-length", "100"}, {"x-why", "no"}}));
  EXPECT_EQ(answer->body, "");
  EXPECT_EQ(server.requests().at(0).body, "grant=x");
  EXPECT_TRUE(server.wait_for_closed_connections(1, 10s));

  const auto refused = run_stream_task(
      HttpPlatform::with_rule([](const Url&) { return false; }, {}).fetch_head({.url = server.url("/no")}));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text, "url_not_allowed: " + server.url("/no"));
  EXPECT_EQ(refused.error().status, std::nullopt);
}

// The body of a success is read and decoded as `fetch_detailed` does; a refusal ends
// with its head although its body is held back.
TEST(HttpStream, AStatusGatedFetchReadsOnlyTheBodiesItWants) {
  FakeHttpServer server;
  server.push_answer({.headers = {{"Content-Type", "text/plain; charset=iso-8859-1"}}, .body = "caf\xE9"});
  server.push_answer({.raw = "HTTP/1.1 403 Forbidden\r\nContent-Length: 100\r\n\r\nabc"});
  const auto platform = open_platform({.total = 10s});
  const auto is_success = [](std::uint16_t status) { return status >= 200 && status <= 299; };
  const auto read = run_stream_task(platform.fetch_detailed({.url = server.url("/ok")}, is_success));
  ASSERT_TRUE(read) << read.error().text;
  EXPECT_EQ(read->body, "caf\xC3\xA9");
  const auto refused = run_stream_task(platform.fetch_detailed({.url = server.url("/no")}, is_success));
  ASSERT_TRUE(refused) << refused.error().text;
  EXPECT_EQ(refused->status, 403);
  EXPECT_EQ(refused->body, "");
  EXPECT_TRUE(server.wait_for_closed_connections(1, 10s));
}

TEST(HttpStream, ATestLoopbackNameReachesTheLoopbackServer) {
  FakeHttpServer server;
  const auto platform = open_platform({.test_loopback_names = {{"modelbox", server.port()}}});
  const std::string url = "http://modelbox:" + std::to_string(server.port()) + "/v1/models";
  const auto answer = run_stream_task(platform.fetch_detailed({.url = url}));
  ASSERT_TRUE(answer) << answer.error().text;
  EXPECT_EQ(server.requests().at(0).headers.at(0),
            (std::pair<std::string, std::string>{"Host", "modelbox:" + std::to_string(server.port())}));
  for (const char* name : {"model.box", "", "[::1]", "a:b"}) {
    EXPECT_THROW(open_platform({.test_loopback_names = {{"fine", 80}, {name, 80}}}), ovik_kl::InternalFault) << name;
  }
}

}  // namespace
}  // namespace zelto::runner
