#include "app/src/webui/http_plugin.hpp"

#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <string>

#include <boost/json/serialize.hpp>
#include <gtest/gtest.h>

#include "app/src/webui/page_capability.hpp"
#include "connectors/runner/platform/tests/support/fake_http_server.hpp"

namespace zelto::webui {
namespace {

namespace json = boost::json;
using namespace std::chrono_literals;
using zelto::testing::FakeHttpServer;
using zelto::testing::ScriptedAnswer;
using PluginResult = std::expected<json::value, json::value>;

const CommandScope kLoopback{{{"http://127.0.0.1:*/*"}}, {}};

// One call whose answer is awaited later.
struct PendingCall {
  std::shared_ptr<std::promise<PluginResult>> promise = std::make_shared<std::promise<PluginResult>>();
  std::future<PluginResult> future = promise->get_future();

  PluginResult get() {
    EXPECT_EQ(future.wait_for(20s), std::future_status::ready) << "the plug-in did not answer";
    return future.get();
  }
};

PendingCall start_call(HttpPlugin& plugin, std::string_view key, json::object args, const CommandScope& scope = kLoopback) {
  PendingCall call;
  const bool handled = plugin.handle(key, args, scope, [promise = call.promise](PluginResult result) {
    promise->set_value(std::move(result));
  });
  EXPECT_TRUE(handled) << key;
  return call;
}

PluginResult call(HttpPlugin& plugin, std::string_view key, json::object args, const CommandScope& scope = kLoopback) {
  return start_call(plugin, key, std::move(args), scope).get();
}

std::string text_of(const PluginResult& result) {
  return (result ? "ok " : "error ") + json::serialize(result ? *result : result.error());
}

std::uint64_t rid_of(const PluginResult& started) {
  EXPECT_TRUE(started) << text_of(started);
  return started ? started->as_object().at("rid").to_number<std::uint64_t>() : 0;
}

// Start, send and read the body: the request reaches the server as the page gave it, and
// the answer carries the head and then the body, after which the request is forgotten.
TEST(HttpPlugin, StartSendAndReadTheBodyOverTheLoopback) {
  FakeHttpServer server;
  server.push_answer({.status = 201, .headers = {{"Content-Type", "application/json"}, {"X-Trace", "t1"}},
                      .body = "{\"id\":\"m\xC3\xA9\"}"});
  HttpPlugin plugin;
  const std::string url = server.url("/v1/chat?x=1");
  const auto started = call(plugin, kHttpFetch,
                            {{"method", "POST"},
                             {"url", url},
                             {"headers", json::array{json::array{"Content-Type", "application/json"},
                                                     json::array{"X-Probe", "1"}}},
                             {"body", "{\"q\":1}"}});
  const std::uint64_t rid = rid_of(started);
  EXPECT_EQ(server.request_count(), 0u) << "starting a request sends nothing";

  const auto head = call(plugin, kHttpFetchSend, {{"rid", rid}});
  EXPECT_EQ(text_of(head), "ok {\"status\":201,\"statusText\":\"Created\",\"url\":\"" + url +
                               "\",\"headers\":[[\"content-type\",\"application/json\"],[\"x-trace\",\"t1\"],"
                               "[\"content-length\",\"12\"]],\"rid\":" + std::to_string(rid) + "}");
  ASSERT_EQ(server.request_count(), 1u);
  const auto request = server.requests()[0];
  EXPECT_EQ(request.method, "POST");
  EXPECT_EQ(request.target, "/v1/chat?x=1");
  EXPECT_EQ(request.body, "{\"q\":1}");
  EXPECT_NE(request.raw.find("\r\nX-Probe: 1\r\n"), std::string::npos) << request.raw;

  // base64 of the 12 body bytes {"id":"mé"}
  EXPECT_EQ(text_of(call(plugin, kHttpFetchReadBody, {{"rid", rid}})), "ok \"eyJpZCI6Im3DqSJ9\"");
  EXPECT_EQ(text_of(call(plugin, kHttpFetchReadBody, {{"rid", rid}})),
            "error \"request " + std::to_string(rid) + " not found\"");
}

// A redirect is the answer: the plug-in never follows it.
TEST(HttpPlugin, ARedirectIsPassedBackAsItIs) {
  FakeHttpServer server;
  server.push_answer({.status = 302, .headers = {{"Location", server.url("/elsewhere")}}, .body = "moved"});
  HttpPlugin plugin;
  const std::uint64_t rid = rid_of(call(plugin, kHttpFetch, {{"url", server.url("/start")}}));
  const auto head = call(plugin, kHttpFetchSend, {{"rid", rid}});
  ASSERT_TRUE(head) << text_of(head);
  EXPECT_EQ(json::serialize(head->as_object().at("status")), "302");
  EXPECT_EQ(json::serialize(head->as_object().at("headers").as_array().at(0)),
            "[\"location\",\"" + server.url("/elsewhere") + "\"]");
  EXPECT_EQ(text_of(call(plugin, kHttpFetchReadBody, {{"rid", rid}})), "ok \"bW92ZWQ=\"");
  EXPECT_EQ(server.request_count(), 1u);
  EXPECT_EQ(server.requests()[0].target, "/start");
}

// Cancelling a send in flight ends it with the cancelled text and closes its connection;
// a cancel before the send makes the send answer the same; the request is then gone.
TEST(HttpPlugin, CancelEndsARequestInFlightOrBeforeItIsSent) {
  FakeHttpServer server;
  server.push_answer({.silent = true});
  HttpPlugin plugin;
  const std::uint64_t rid = rid_of(call(plugin, kHttpFetch, {{"url", server.url("/slow")}}));
  auto send = start_call(plugin, kHttpFetchSend, {{"rid", rid}});
  ASSERT_TRUE(server.wait_for_requests(1, 10s));
  EXPECT_EQ(text_of(call(plugin, kHttpFetchCancel, {{"rid", rid}})), "ok null");
  EXPECT_EQ(text_of(send.get()), "error \"the exchange was cancelled\"");
  EXPECT_TRUE(server.wait_for_closed_connections(1, 10s));
  EXPECT_EQ(text_of(call(plugin, kHttpFetchReadBody, {{"rid", rid}})),
            "error \"request " + std::to_string(rid) + " not found\"");

  const std::uint64_t unsent = rid_of(call(plugin, kHttpFetch, {{"url", server.url("/never")}}));
  EXPECT_EQ(text_of(call(plugin, kHttpFetchCancel, {{"rid", unsent}})), "ok null");
  EXPECT_EQ(text_of(call(plugin, kHttpFetchSend, {{"rid", unsent}})), "error \"the exchange was cancelled\"");
  EXPECT_EQ(server.request_count(), 1u);
}

TEST(HttpPlugin, CancellingTheBodyForgetsTheAnswer) {
  FakeHttpServer server;
  server.set_default_answer({.body = "unread"});
  HttpPlugin plugin;
  const std::uint64_t rid = rid_of(call(plugin, kHttpFetch, {{"url", server.url("/")}}));
  ASSERT_TRUE(call(plugin, kHttpFetchSend, {{"rid", rid}}));
  EXPECT_EQ(text_of(call(plugin, kHttpFetchCancelBody, {{"rid", rid}})), "ok null");
  EXPECT_EQ(text_of(call(plugin, kHttpFetchReadBody, {{"rid", rid}})),
            "error \"request " + std::to_string(rid) + " not found\"");
}

TEST(HttpPlugin, AnUnknownRequestNumberIsNamed) {
  HttpPlugin plugin;
  for (const std::string_view key : {kHttpFetchSend, kHttpFetchReadBody, kHttpFetchCancel, kHttpFetchCancelBody}) {
    EXPECT_EQ(text_of(call(plugin, key, {{"rid", 99}})), "error \"request 99 not found\"") << key;
  }
  EXPECT_EQ(text_of(call(plugin, kHttpFetchSend, {{"rid", "1"}})),
            "error \"invalid args `rid` for command `plugin:http|fetch_send`: expected a request number\"");
  EXPECT_EQ(text_of(call(plugin, kHttpFetch, {{"url", "http://127.0.0.1/"}, {"headers", json::array{"a"}}})),
            "error \"invalid args `headers` for command `plugin:http|fetch`: expected a list of [name, value] texts\"");
  EXPECT_FALSE(plugin.handle("plugin:http|fetch_all", {}, kLoopback, [](PluginResult) { ADD_FAILURE(); }));
}

// A send is held to the scope it is called with, too: one that does not admit the URL is
// refused before anything leaves.
TEST(HttpPlugin, TheSendIsCheckedAgainstItsOwnScope) {
  FakeHttpServer server;
  HttpPlugin plugin;
  const std::uint64_t rid = rid_of(call(plugin, kHttpFetch, {{"url", server.url("/")}}));
  const CommandScope other{{{"http://localhost:*/*"}}, {}};
  EXPECT_EQ(text_of(call(plugin, kHttpFetchSend, {{"rid", rid}}, other)),
            "error \"url not allowed on the configured scope: " + server.url("/") + "\"");
  EXPECT_EQ(server.request_count(), 0u);
}

// Destroying the plug-in with a send in flight still answers it, and returns.
TEST(HttpPlugin, DestroyingThePluginAnswersTheSendsInFlight) {
  FakeHttpServer server;
  server.push_answer({.silent = true});
  auto plugin = std::make_unique<HttpPlugin>();
  const std::uint64_t rid = rid_of(call(*plugin, kHttpFetch, {{"url", server.url("/slow")}}));
  auto send = start_call(*plugin, kHttpFetchSend, {{"rid", rid}});
  ASSERT_TRUE(server.wait_for_requests(1, 10s));
  plugin.reset();
  EXPECT_EQ(text_of(send.get()), "error \"the exchange was cancelled\"");
}

}  // namespace
}  // namespace zelto::webui
