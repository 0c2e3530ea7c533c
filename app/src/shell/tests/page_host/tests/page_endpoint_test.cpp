/*
 * Runs the endpoint on a thread pool and plays the page on the test's own thread, over real
 * loopback sockets. The client opens the event stream first and then posts one invocation, whose
 * handler sends numbered messages from several threads through the page's channel. The test then
 * checks the answer, each thread's order on the stream, and that a channel kept past close reports
 * the closing.
 */
#include "app/src/shell/tests/page_host/page_endpoint.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <future>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/json/object.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/string.hpp>

#include "app/src/webshell/channel.hpp"
#include "app/src/webshell/invoke.hpp"
#include "app/src/webshell/window.hpp"

namespace zelto::shell::page_host {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace json = boost::json;
using tcp = asio::ip::tcp;

// Three threads with 50 messages each make 150 events, far below the stream's backlog, so the
// stream is not dropped for falling behind.
constexpr int kSenderThreads = 3;
constexpr int kSentByEach = 50;
constexpr auto kDeliveryLimit = std::chrono::seconds(10);

struct StreamSeen {
  std::string invoke_answer;
  std::vector<std::string> events;  // each "data: <JSON>\n\n"
};

// The page's side: an open event stream, then one invocation whose arguments name the
// page's channel 9, then the stream's events until every message has come.
asio::awaitable<StreamSeen> invoke_and_watch(std::uint16_t port, std::size_t expected_events) {
  auto executor = co_await asio::this_coro::executor;
  const tcp::endpoint address(asio::ip::address_v4::loopback(), port);
  StreamSeen seen;

  tcp::socket events(executor);
  co_await events.async_connect(address, asio::use_awaitable);
  const std::string get = "GET /__zelto/events HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  co_await asio::async_write(events, asio::buffer(get), asio::use_awaitable);
  std::string buffer;
  // The stream is registered before ": open" is sent, so waiting for it here ensures the
  // invocation's messages are not missed. The read may go past the delimiter; only the head is
  // erased, and any surplus stays for the event loop.
  const std::size_t head = co_await asio::async_read_until(events, asio::dynamic_buffer(buffer), ": open\n\n",
                                                           asio::use_awaitable);
  buffer.erase(0, head);

  // A second connection, because the first one carries the stream until it closes.
  tcp::socket calls(executor);
  co_await calls.async_connect(address, asio::use_awaitable);
  http::request<http::string_body> request(http::verb::post, "/__zelto/invoke", 11);
  request.set(http::field::host, "127.0.0.1");
  request.body() = R"({"cmd":"platform_fetch","args":{"req":{},"onEvent":{"__zeltoChannel":9}}})";
  request.prepare_payload();
  co_await http::async_write(calls, request, asio::use_awaitable);
  beast::flat_buffer answer_buffer;
  http::response<http::string_body> answer;
  // The handler replies after all its sends, so events may already be waiting on the other socket
  // by now.
  co_await http::async_read(calls, answer_buffer, answer, asio::use_awaitable);
  seen.invoke_answer = answer.body();

  while (seen.events.size() < expected_events) {
    // Completes without reading more when the buffer already holds a whole event; the returned
    // length includes the blank line.
    const std::size_t end =
        co_await asio::async_read_until(events, asio::dynamic_buffer(buffer), "\n\n", asio::use_awaitable);
    seen.events.push_back(buffer.substr(0, end));
    buffer.erase(0, end);
  }
  co_return seen;
}

// A command body that takes a channel from its arguments, in the host's window (a
// detached handle over the endpoint's send), reaches the page's event stream: every
// message as {channel, message}, each sending thread's in its order, and a send after
// the host closed is told so.
TEST(PageEndpoint, AChannelInAnInvocationsArgumentsSendsOnTheEventStream) {
  // Two threads, since the handler blocks one of them while it joins its senders; the other can go
  // on writing the stream.
  asio::thread_pool pool(2);
  // Carries the channel out of the handler, so that it can be used after close. The handler refers
  // to it, so it has to outlive the invocation.
  std::promise<webshell::Channel> kept;
  PageRoutes routes;
  routes.asset = [](const webshell::AssetRequest&) { return webshell::AssetResponse{}; };
  routes.invoke = [&kept](std::string body, std::string, webshell::ChannelSend channels, webshell::ReplySink sink) {
    webshell::InvokeReply reply("platform_fetch", std::move(sink));
    const json::value message = json::parse(body);
    // The argument {"__zeltoChannel":9} becomes channel 9, whose sends go through the endpoint's
    // function rather than a real window.
    auto channel = webshell::Channel::from_arg(webshell::Window::detached("main", std::move(channels)),
                                               message.at("args").at("onEvent"));
    if (!channel) {
      reply.reject(json::value(json::string(channel.error())));
      return;
    }
    std::vector<std::thread> senders;
    for (int t = 0; t < kSenderThreads; ++t) {
      senders.emplace_back([copy = *channel, t] {
        for (int n = 0; n < kSentByEach; ++n) EXPECT_TRUE(copy.send(json::object{{"t", t}, {"n", n}}));
      });
    }
    for (auto& sender : senders) sender.join();
    // Set before the reply, so the channel is already there once the page has its answer.
    kept.set_value(*channel);
    reply.resolve(json::value(nullptr));
  };
  auto endpoint = PageEndpoint::open(pool.get_executor(), 0, std::move(routes));
  ASSERT_TRUE(endpoint) << endpoint.error();

  StreamSeen seen;
  {
    asio::io_context page;
    auto watched = asio::co_spawn(page, invoke_and_watch((*endpoint)->port(), kSenderThreads * kSentByEach),
                                  asio::use_future);
    // Returns as soon as the client is done, or at the limit. The zero wait below then only asks
    // which of the two happened, without blocking.
    page.run_for(kDeliveryLimit);
    ASSERT_EQ(watched.wait_for(std::chrono::seconds(0)), std::future_status::ready)
        << "the stream did not bring every message within 10 s";
    seen = watched.get();
  }
  EXPECT_EQ(seen.invoke_answer, R"({"ok":true,"value":null})");
  ASSERT_EQ(seen.events.size(), std::size_t{kSenderThreads * kSentByEach});
  // The next number due from each thread. Threads may interleave freely: (0,0), (2,0), (0,1)
  // passes, while (0,1) before (0,0) fails, as does a lost or repeated message.
  std::vector<int> next(kSenderThreads, 0);
  for (const std::string& event : seen.events) {
    ASSERT_TRUE(event.starts_with("data: ")) << event;
    // Skips the six characters of "data: "; the newlines at the end are whitespace to the JSON
    // parser.
    const auto t = json::parse(event.substr(6)).at("message").at("t").as_int64();
    ASSERT_TRUE(t >= 0 && t < kSenderThreads) << event;
    const std::string wanted = R"(data: {"channel":9,"message":{"t":)" + std::to_string(t) + R"(,"n":)" +
                               std::to_string(next[t]++) + "}}\n\n";
    ASSERT_EQ(event, wanted);
  }

  (*endpoint)->close();
  const webshell::Channel after = kept.get_future().get();
  // The endpoint object still exists here, so this tests the closed flag, which close sets before
  // it returns, and not an expired pointer.
  const auto sent = after.send(json::value(1));
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error(), "the page host has closed");
}

}  // namespace
}  // namespace zelto::shell::page_host
