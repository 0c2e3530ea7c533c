/*
 * Runs a loopback server on a two-thread pool and talks to it over raw client connections, so that
 * status, headers, connection close and port release are seen as a browser would see them. A test
 * sets up app_ and the scripted answer of flow_, calls start(), sends requests to the returned
 * port, and then reads the response, the calls flow_ recorded, the window's show count and the
 * captured log. The scripted outcome decides what follows: an ignored callback gets 404 and leaves
 * the server up, while a completed or failed one gets a redirect and ends it. app_ is changed
 * before start(), whereas flow_ may be given a new answer while a server is running.
 */
#include "app/src/auth/loopback_server.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/thread_pool.hpp>
#include <boost/json/parse.hpp>

#include "app/src/auth/pending_auth.hpp"
#include "app/src/auth/session_calls.hpp"
#include "app/src/auth/tests/support/fake_sign_in_flow.hpp"
#include "app/src/auth/tests/support/raw_http_client.hpp"
#include "app/src/auth/tests/support/recording_window.hpp"
#include "app/src/net/tests/support/task_runner.hpp"
#include "kl/core/tests/support/log_capture.hpp"

namespace zelto::auth {
namespace {

using namespace std::chrono_literals;
using testing::RawHttpClient;
using testing::RawHttpResponse;

// Lets a target's debug lines through while it lives.
struct DebugLines {
  // The destructor sets info whatever the level was before, so this suits loggers that normally
  // run at info. Declare it ahead of a LogCapture on the same target, so that the level outlasts
  // the capture.
  explicit DebugLines(std::string_view target) : logger(ovik_kl::tracing_logger(target)) {
    logger->set_level(spdlog::level::debug);
  }
  ~DebugLines() { logger->set_level(spdlog::level::info); }
  std::shared_ptr<spdlog::logger> logger;
};

// The scheme is appended to the parsed tree instead of being pasted into the JSON text, so a test
// can pass odd bytes, such as the 0x7F in "zel\x7Fto", without thinking about escaping.
PluginSettings plugins_with_scheme(std::string scheme) {
  PluginSettings plugins;
  plugins["deep-link"] = boost::json::parse(R"({"desktop":{"schemes":[]}})");
  plugins["deep-link"].as_object()["desktop"].as_object()["schemes"].as_array().emplace_back(scheme);
  return plugins;
}

// One server at a time on a small runtime of its own, with a recording window and a
// scripted completion; the cloud is "https://cloud.test" unless a test says otherwise.
class LoopbackServerTest : public ::testing::Test {
 protected:
  LoopbackServerTest() {
    app_->executor = runtime_.get_executor();
    app_->window = window_;
    app_->cloud_auth_url = [] { return std::optional<std::string>("https://cloud.test/"); };
    app_->plugins = plugins_with_scheme("zelto");
    app_->pending = std::make_shared<PendingAuthState>();
    app_->sign_in_flow = flow_.flow();
    // An hour keeps the head timeout out of the tests that aren't about it; idle connections, for
    // example, have to stay open for as long as a test needs them.
    app_->loopback.request_head = 1h;
  }

  // The order matters. Servers are stopped first so that they accept nothing new, then held
  // completions are let go, and then join() waits for the pool's remaining work, which a
  // completion still on hold could keep from ending. After the join no pool task is left to touch
  // the members while they are destroyed.
  ~LoopbackServerTest() override {
    for (const auto& server : servers_) {
      server.abort();
      server.finished().wait(20s);
    }
    flow_.release();
    runtime_.join();
  }

  // Starts a server with the app as set up so far; answers its port.
  std::uint16_t start() {
    auto listener = bind_loopback_listener();
    EXPECT_TRUE(listener) << listener.error();
    // Read before the listener is moved into the server, since it can't be relied on afterwards.
    const std::uint16_t port = listener->port();
    servers_.push_back(spawn_loopback_server(app_, std::move(*listener)));
    return port;
  }

  // Looks at the most recently started server. A limit of 0ms makes this a poll, which the tests
  // use to show that the server is still running.
  bool stopped_within(std::chrono::milliseconds limit) {
    return servers_.back().finished().wait(limit) == ovik_kl::engine::WatchWake::raised;
  }

  // Opens a new connection for each call. A missing answer is recorded as a failure and replaced
  // by a default response, so the caller's own checks still run. Tests that need a body, or a
  // second request on one connection, use RawHttpClient directly.
  RawHttpResponse request(std::uint16_t port, std::string_view method, std::string_view target) {
    RawHttpClient client(port);
    client.send_request(method, target);
    auto response = client.read_response();
    EXPECT_TRUE(response.has_value()) << method << " " << target << " got no answer";
    return response.value_or(RawHttpResponse{});
  }

  // Declared first and so destroyed last, after the app, the flow and the handles that its tasks
  // work with.
  boost::asio::thread_pool runtime_{2};
  // Unsets the variable for the length of a test: a usable value in the environment wins over
  // cloud_auth_url and would change the expected redirect locations.
  testing::ScopedEnv no_env_base_{"CLOUD_AUTH_URL", std::nullopt};
  std::shared_ptr<testing::RecordingWindow> window_ = std::make_shared<testing::RecordingWindow>();
  testing::FakeSignInFlow flow_;
  std::shared_ptr<SignInApp> app_ = std::make_shared<SignInApp>();
  // Keeps the handle of every server a test starts, so the destructor can stop each of them; the
  // newest is at the back.
  std::vector<LoopbackServerHandle> servers_;
};

TEST_F(LoopbackServerTest, AnswersOtherPathsWithNotFoundWithoutAskingTheCompletion) {
  const std::uint16_t port = start();
  // The path has to match "/callback" exactly, case included: a trailing slash, upper case or a
  // further segment is a different path, even with a state in the query.
  for (const char* target : {"/favicon.ico", "/", "/callback/", "/CALLBACK", "/callback/x?state=s"}) {
    const RawHttpResponse response = request(port, "GET", target);
    EXPECT_EQ(response.status, 404u) << target;
    // The whole list of names is compared, so an added header, such as a content type on the empty
    // body, would fail here.
    EXPECT_EQ(response.header_names(), (std::vector<std::string>{"connection", "content-length", "date"})) << target;
    EXPECT_EQ(response.header("connection"), "close") << target;
    EXPECT_EQ(response.header("content-length"), "0") << target;
  }
  EXPECT_TRUE(flow_.calls().empty());
  EXPECT_FALSE(stopped_within(0ms)) << "a stray request stopped the server";
}

// No outcome is scripted, and the callbacks leave the server running, so one server can take all
// three requests.
TEST_F(LoopbackServerTest, HandsTheDecodedQueryToTheCompletionWhateverTheMethod) {
  const std::uint16_t port = start();
  request(port, "GET", "/callback");
  request(port, "GET", "/callback?state=a&state=b&code=c%20d+e");
  {
    RawHttpClient client(port);
    // The body's "code=ignored" must not show up in the parameters: the expected entry for this
    // request holds just the state from the query.
    client.send_request("POST", "/callback?state=p", "code=ignored");
    const auto response = client.read_response();
    ASSERT_TRUE(response);
    EXPECT_EQ(response->status, 404u);
  }
  // In the second entry the later "state" replaces the earlier one, and both "%20" and "+" turn
  // into spaces, so "c%20d+e" becomes "c d e". A callback without a query still reaches the
  // completion, with no parameters.
  const std::vector<QueryParams> expected = {{}, {{"state", "b"}, {"code", "c d e"}}, {{"state", "p"}}};
  EXPECT_EQ(flow_.calls(), expected);
}

TEST_F(LoopbackServerTest, RedirectsTheBrowserToTheLandingPageOfTheOutcome) {
  struct Case {
    std::string name;
    CallbackResult outcome;
    std::optional<std::string> configured_base;
    std::string location;
    // How many times this case alone should show the main window; the window's own count runs on
    // across the cases.
    int shows;
  };
  // Trailing slashes of the base are dropped, and without a base the location is a bare path. The
  // scheme is added as "open" after a completed sign-in and after an account mismatch, but not
  // after a server error. The failure's code goes into the URL, while its message goes to the log.
  const std::vector<Case> cases = {
      {"server error", CallbackFailed{{"token exchange transport error: x", "server_error"}}, "https://cloud.test/",
       "https://cloud.test/authorized?error=server_error", 0},
      {"mismatch", CallbackFailed{{"the Google sign-in reached another Zelto account", "google_account_mismatch"}},
       "https://cloud.test", "https://cloud.test/authorized?error=google_account_mismatch&open=zelto", 0},
      {"completed", CallbackCompleted{}, "https://cloud.test//", "https://cloud.test/authorized?open=zelto", 1},
      {"no base", CallbackCompleted{}, std::nullopt, "/authorized?open=zelto", 1},
  };
  for (const auto& c : cases) {
    const int shows_before = window_->main_window_shows();
    app_->cloud_auth_url = [base = c.configured_base] { return base; };
    flow_.answer(c.outcome);
    // Each case needs a server of its own because the redirect ends it. The base and the outcome
    // are set before this point.
    const std::uint16_t port = start();
    ovik_kl::testing::LogCapture auth_log(kAuthLogTarget);
    const RawHttpResponse response = request(port, "GET", "/callback?state=s&code=c");
    EXPECT_EQ(response.status, 302u) << c.name;
    EXPECT_EQ(response.header_names(), (std::vector<std::string>{"location", "connection", "content-length", "date"}))
        << c.name;
    EXPECT_EQ(response.header("location"), c.location) << c.name;
    EXPECT_EQ(response.header("connection"), "close") << c.name;
    EXPECT_EQ(window_->main_window_shows() - shows_before, c.shows) << c.name;
    if (const auto* failed = std::get_if<CallbackFailed>(&c.outcome)) {
      ASSERT_EQ(auth_log.lines().size(), 1u) << c.name;
      EXPECT_EQ(auth_log.lines()[0].level, spdlog::level::err);
      EXPECT_EQ(auth_log.lines()[0].text, "sign-in callback failed: " + failed->failure.message);
    }
    // A redirect means the callback has been taken, so the server must stop by itself and give up
    // its port, for failed sign-ins as well as completed ones.
    EXPECT_TRUE(stopped_within(20s)) << c.name << ": the server did not stop after the redirect";
    EXPECT_TRUE(RawHttpClient::port_refuses(port)) << c.name;
  }
}

TEST_F(LoopbackServerTest, AForeignCallbackIsIgnoredAndTheServerKeepsWaiting) {
  // The line about the ignored request is expected only at debug level, which the logger would
  // otherwise drop.
  DebugLines debug(kAuthLogTarget);
  ovik_kl::testing::LogCapture auth_log(kAuthLogTarget);
  flow_.answer(CallbackIgnored{"state mismatch or no pending sign-in"});
  const std::uint16_t port = start();
  EXPECT_EQ(request(port, "GET", "/callback?state=old&code=c").status, 404u);
  // Read without waiting once the 404 is in, so the test relies on the line being logged before
  // the answer goes out.
  ASSERT_EQ(auth_log.lines().size(), 1u);
  EXPECT_EQ(auth_log.lines()[0].text,
            "ignoring a loopback request that isn't this attempt's callback: state mismatch or no pending sign-in");
  // The same server then gets a callback that does complete, which shows that the ignored one
  // neither used up the attempt nor closed the port.
  flow_.answer(CallbackCompleted{});
  EXPECT_EQ(request(port, "GET", "/callback?state=new&code=c").status, 302u);
  EXPECT_TRUE(stopped_within(20s));
}

TEST_F(LoopbackServerTest, ALocationThatIsNoHeaderValueAnswersBadGatewayAndStillEndsTheServer) {
  // 0x7F is a control character, which an HTTP header value may not contain, so the location built
  // with this scheme can't be sent.
  app_->plugins = plugins_with_scheme("zel\x7Fto");
  flow_.answer(CallbackCompleted{});
  const std::uint16_t port = start();
  ovik_kl::testing::LogCapture loopback_log(kLoopbackLogTarget);
  // One client is kept for both requests, because the second must travel over the connection that
  // received the fallback answer.
  RawHttpClient client(port);
  client.send_request("GET", "/callback?state=s&code=c");
  const auto fallback = client.read_response();
  ASSERT_TRUE(fallback);
  EXPECT_EQ(fallback->status, 502u);
  // There is no "connection: close" here, unlike on the redirect, so the client can send again on
  // this connection.
  EXPECT_EQ(fallback->header_names(), (std::vector<std::string>{"content-length", "date"}));
  ASSERT_EQ(loopback_log.lines().size(), 1u);
  EXPECT_EQ(loopback_log.lines()[0].level, spdlog::level::warn);
  EXPECT_TRUE(loopback_log.lines()[0].text.starts_with("loopback redirect response malformed: "));

  // The callback counts as taken although its redirect couldn't be sent: the same request now gets
  // 404, the completion isn't asked again, and the connection and the server both end.
  client.send_request("GET", "/callback?state=s&code=c");
  const auto second = client.read_response();
  ASSERT_TRUE(second);
  EXPECT_EQ(second->status, 404u);
  EXPECT_EQ(flow_.calls().size(), 1u) << "a request after the taken callback reached the completion";
  EXPECT_TRUE(client.closed_within(20s));
  EXPECT_TRUE(stopped_within(20s));
  EXPECT_TRUE(RawHttpClient::port_refuses(port));
}

TEST_F(LoopbackServerTest, OfTwoCallbacksCompletingTogetherExactlyOneIsRedirected) {
  flow_.answer(CallbackCompleted{});
  // Holding the completions lets both requests get past the path check before either has an
  // outcome; without it the first could finish and stop the server before the second arrived.
  flow_.hold();
  const std::uint16_t port = start();
  RawHttpClient first(port);
  RawHttpClient second(port);
  first.send_request("GET", "/callback?state=s&code=1");
  second.send_request("GET", "/callback?state=s&code=2");
  ASSERT_TRUE(flow_.wait_for_calls(2, 20s));
  flow_.release();
  const auto a = first.read_response();
  const auto b = second.read_response();
  ASSERT_TRUE(a && b);
  std::vector<unsigned> statuses = {a->status, b->status};
  // Which of the two wins is a matter of timing, so the statuses are sorted and compared as a
  // pair. The loser gets 404 even though its own completion succeeded.
  std::sort(statuses.begin(), statuses.end());
  EXPECT_EQ(statuses, (std::vector<unsigned>{302, 404}));
  EXPECT_EQ(window_->main_window_shows(), 2) << "each completed sign-in raises the window";
  RawHttpClient& redirected = a->status == 302 ? first : second;
  EXPECT_TRUE(redirected.closed_within(20s));
  EXPECT_TRUE(stopped_within(20s));
  EXPECT_TRUE(RawHttpClient::port_refuses(port));
}

TEST_F(LoopbackServerTest, TheThirtyThirdConnectionWaitsUntilASlotFrees) {
  const std::uint16_t port = start();
  std::vector<std::unique_ptr<RawHttpClient>> idle;
  // These send nothing and just occupy the 32 slots; the fixture's one-hour head limit keeps the
  // server from cutting them off.
  for (int i = 0; i < 32; ++i) idle.push_back(std::make_unique<RawHttpClient>(port));
  RawHttpClient waiting(port);
  waiting.send_request("GET", "/favicon.ico");
  // Connecting and sending work without a free slot; it is the answer that is held back.
  EXPECT_FALSE(waiting.receives_within(300ms)) << "the 33rd connection was served while 32 were open";
  // The slot of a connection that ends goes to the waiting one.
  idle[0]->close();
  const auto answered = waiting.read_response();
  ASSERT_TRUE(answered);
  EXPECT_EQ(answered->status, 404u);
}

TEST_F(LoopbackServerTest, AHalfSentRequestIsCutOffAfterTheHeadTimeOut) {
  // Replaces the fixture's hour. The limit also covers the later /favicon.ico request, which
  // therefore has to arrive within 300ms of connecting.
  app_->loopback.request_head = 300ms;
  DebugLines debug(kLoopbackLogTarget);
  // A head that never ends, and a whole head whose announced body never comes: the body
  // has only what is left of the head's time.
  const std::string_view partial_requests[] = {
      "GET /callback?state=s HTTP/1.1\r\nHost: 127.0.0.1\r\n",
      "POST /callback?state=s HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 10\r\n\r\nabc",
  };
  for (std::string_view partial : partial_requests) {
    ovik_kl::testing::LogCapture loopback_log(kLoopbackLogTarget);
    const std::uint16_t port = start();
    RawHttpClient slow(port);
    slow.send(partial);
    EXPECT_TRUE(slow.closed_within(20s)) << partial;
    EXPECT_FALSE(slow.receives_within(0ms)) << "the cut-off connection got an answer: " << partial;
    EXPECT_EQ(request(port, "GET", "/favicon.ico").status, 404u) << "the server stopped accepting";
    // Matters most for the POST: its head is complete and names the callback, yet the completion
    // must not be asked while the body is missing.
    EXPECT_TRUE(flow_.calls().empty()) << partial;
    // The server says why it ended the connection once it has closed it: the line may
    // come just after the client saw the close.
    auto lines = loopback_log.lines();
    for (auto waited = 0ms; lines.empty() && waited < 20s; waited += 10ms) {
      std::this_thread::sleep_for(10ms);
      lines = loopback_log.lines();
    }
    ASSERT_FALSE(lines.empty()) << partial;
    EXPECT_TRUE(lines[0].text.starts_with("loopback connection ended: ")) << lines[0].text;
    // Nothing in this test ends the server by itself, so it is stopped here before the next round
    // starts another.
    servers_.back().abort();
    EXPECT_TRUE(stopped_within(20s));
  }
}

TEST_F(LoopbackServerTest, AStopWithNothingPendingFreesThePortForANewBind) {
  const std::uint16_t port = start();
  servers_.back().abort();
  EXPECT_TRUE(stopped_within(20s));
  // A plain bind, without address reuse: nothing may still hold the port.
  boost::asio::io_context io;
  using tcp = boost::asio::ip::tcp;
  // Opened and bound step by step because the acceptor constructor that takes an endpoint turns
  // address reuse on by default, which could hide a port that is still held. No client has
  // connected, so no closing connection lingers on the port either.
  tcp::acceptor again(io);
  again.open(tcp::v4());
  boost::system::error_code error;
  again.bind(tcp::endpoint(boost::asio::ip::make_address_v4("127.0.0.1"), port), error);
  EXPECT_FALSE(error) << error.message();
}

TEST_F(LoopbackServerTest, QuickConnectionsEachGetATaskOfTheirOwn) {
  flow_.answer(CallbackIgnored{"state mismatch or no pending sign-in"});
  flow_.hold();
  const std::uint16_t port = start();
  std::vector<std::unique_ptr<RawHttpClient>> clients;
  // Three is one more than the pool has threads, so a held completion that blocked its pool thread
  // would keep the third call from arriving.
  for (int i = 0; i < 3; ++i) {
    clients.push_back(std::make_unique<RawHttpClient>(port));
    clients.back()->send_request("GET", "/callback?state=s&code=" + std::to_string(i));
  }
  // All three reach the held completion together: none waits for another to end.
  ASSERT_TRUE(flow_.wait_for_calls(3, 20s));
  flow_.release();
  for (auto& client : clients) {
    const auto response = client->read_response();
    ASSERT_TRUE(response);
    EXPECT_EQ(response->status, 404u);
  }
  EXPECT_FALSE(stopped_within(0ms));
}

TEST_F(LoopbackServerTest, TheServerTimeOutReleasesThePort) {
  app_->loopback.server = 1s;
  // Set up before start(), because the server's one second begins to run there and the timeout
  // line must not be missed.
  ovik_kl::testing::LogCapture loopback_log(kLoopbackLogTarget);
  const std::uint16_t port = start();
  EXPECT_TRUE(stopped_within(20s));
  EXPECT_TRUE(RawHttpClient::port_refuses(port));
  ASSERT_EQ(loopback_log.lines().size(), 1u);
  EXPECT_EQ(loopback_log.lines()[0].level, spdlog::level::info);
  EXPECT_EQ(loopback_log.lines()[0].text, "loopback callback timed out after 1s; releasing the port");
}

TEST_F(LoopbackServerTest, AnAbortClosesThePortButLetsARunningConnectionFinish) {
  flow_.answer(CallbackCompleted{});
  flow_.hold();
  const std::uint16_t port = start();
  RawHttpClient client(port);
  client.send_request("GET", "/callback?state=s&code=c");
  ASSERT_TRUE(flow_.wait_for_calls(1, 20s));
  servers_.back().abort();
  // The server counts as finished while a connection is still waiting for its completion: the
  // signal covers accepting and the port, not the connections already taken. This is why the
  // fixture also joins the pool after waiting for it.
  EXPECT_TRUE(stopped_within(20s));
  EXPECT_TRUE(RawHttpClient::port_refuses(port));
  flow_.release();
  const auto response = client.read_response();
  ASSERT_TRUE(response);
  EXPECT_EQ(response->status, 302u);
  EXPECT_EQ(response->header("location"), "https://cloud.test/authorized?open=zelto");
}

}  // namespace
}  // namespace zelto::auth
