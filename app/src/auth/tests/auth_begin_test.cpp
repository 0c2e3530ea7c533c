/*
 * Drives auth_begin with a recording window, a fake completion flow and loopback servers listening
 * on real ports, all on a pool of two threads. A start is judged by its error text, by the
 * addresses handed to the opener and by the pending record. Tests read that record through
 * pending(), which copies it out under the lock, and probe its port over TCP. The fixture's
 * destructor ends the server of the last attempt so that the pool can be joined.
 */
#include "app/src/auth/auth_begin.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/thread_pool.hpp>

#include "app/src/auth/pending_auth.hpp"
#include "app/src/auth/pkce.hpp"
#include "app/src/auth/tests/support/fake_sign_in_flow.hpp"
#include "app/src/auth/tests/support/raw_http_client.hpp"
#include "app/src/auth/tests/support/recording_window.hpp"
#include "app/src/net/tests/support/task_runner.hpp"
#include "connectors/runner/platform/url.hpp"

namespace zelto::auth {
namespace {

using namespace std::chrono_literals;
using testing::RawHttpClient;

// What is pending, copied out from under the lock.
struct PendingView {
  std::string verifier;
  std::string state;
  std::string mode;
  std::uint16_t port = 0;
  // Shares the running server with the record, so an abort through this copy ends the real one.
  // The optional keeps the view default-constructible, which the handle alone would not allow.
  std::optional<LoopbackServerHandle> server;
};

// Flattens the three outcomes into one text, so that a single comparison covers success, a plain
// message and a refusal, and a mismatch prints what came instead.
std::string error_text(const std::expected<void, AuthBeginError>& result) {
  if (result) return "<ok>";
  if (const auto* text = std::get_if<std::string>(&result.error())) return *text;
  return "NotAvailable: " + std::get<context::NotAvailable>(result.error()).message;
}

bool is_base64url_43(const std::string& value) {
  return value.size() == 43 &&
         value.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_") == std::string::npos;
}

// The names of a query's pairs, in order.
std::vector<std::string> pair_names(std::string_view query) {
  std::vector<std::string> names;
  while (!query.empty()) {
    const std::size_t amp = query.find('&');
    const std::string_view piece = query.substr(0, amp);
    // A piece without "=" is taken whole, since substr with npos runs to the end: "a=1&b" gives a
    // and b. Names are not decoded.
    names.emplace_back(piece.substr(0, piece.find('=')));
    query = amp == std::string_view::npos ? std::string_view{} : query.substr(amp + 1);
  }
  return names;
}

class AuthBeginTest : public ::testing::Test {
 protected:
  AuthBeginTest() {
    app_->executor = runtime_.get_executor();
    app_->window = window_;
    // Reads the member at each call, so a test can change configured_base_ after the fixture is
    // built.
    app_->cloud_auth_url = [this] { return configured_base_; };
    app_->pending = std::make_shared<PendingAuthState>();
    app_->sign_in_flow = flow_.flow();
  }

  ~AuthBeginTest() override {
    // join() waits for outstanding work, and a server nobody aborts runs until its time-out, 900
    // seconds by default. The abort has to come first.
    if (auto last = pending()) {
      last->server->abort();
      last->server->finished().wait(20s);
    }
    runtime_.join();
  }

  std::expected<void, AuthBeginError> begin(std::string_view mode) { return auth_begin(app_, mode); }

  std::optional<PendingView> pending() {
    auto view = app_->pending->with_lock([](std::optional<PendingSignIn>& record) -> std::optional<PendingView> {
      if (!record) return std::nullopt;
      return PendingView{record->verifier, record->state, record->mode, record->port, record->server};
    });
    // A poisoned lock reads as nothing pending here, so the destructor then has no server to
    // abort.
    return view ? *view : std::nullopt;
  }

  static bool serves(std::uint16_t port) {
    RawHttpClient client(port);
    // Any path but the callback's will do: the 404 proves that a server answers, and the probe
    // does not use up the one redirect that the server accepts.
    client.send_request("GET", "/favicon.ico");
    const auto response = client.read_response();
    return response && response->status == 404;
  }

  boost::asio::thread_pool runtime_{2};
  // Keeps a CLOUD_AUTH_URL of the machine running the tests from winning over configured_base_.
  testing::ScopedEnv no_env_base_{"CLOUD_AUTH_URL", std::nullopt};
  // Two trailing slashes, where the expected addresses have a single one before "authorize": all
  // of them must be removed, not just the last.
  std::optional<std::string> configured_base_ = "https://auth.test//";
  std::shared_ptr<testing::RecordingWindow> window_ = std::make_shared<testing::RecordingWindow>();
  testing::FakeSignInFlow flow_;
  std::shared_ptr<SignInApp> app_ = std::make_shared<SignInApp>();
};

TEST_F(AuthBeginTest, OpensTheAuthorizationPageOfAFreshAttempt) {
  ASSERT_EQ(error_text(begin("reconnect")), "<ok>");
  const auto attempt = pending();
  ASSERT_TRUE(attempt);
  const auto opened = window_->opened_urls();
  ASSERT_EQ(opened.size(), 1u);
  const std::string redirect = "http://127.0.0.1:" + std::to_string(attempt->port) + "/callback";
  const std::string prefix = "https://auth.test/authorize/begin?response_type=code&client_id=zelto-desktop&redirect_uri=";
  EXPECT_TRUE(opened[0].starts_with(prefix + form_encode(redirect) + "&")) << opened[0];
  // Checked on the raw address, because decoding would hide whether the space was sent as "+" or
  // as "%20".
  EXPECT_NE(opened[0].find("&scope=profile+email&"), std::string::npos) << opened[0];

  const auto url = runner::parse_url(opened[0]);
  ASSERT_TRUE(url);
  // The order is compared on the undecoded query and the values after decoding, so each check
  // fails for its own reason.
  EXPECT_EQ(pair_names(url->query.value_or("")),
            (std::vector<std::string>{"response_type", "client_id", "redirect_uri", "code_challenge",
                                      "code_challenge_method", "state", "scope", "mode"}));
  const QueryParams query = decode_form_query(url->query.value_or(""));
  const QueryParams expected = {{"response_type", "code"},
                                {"client_id", "zelto-desktop"},
                                {"redirect_uri", redirect},
                                {"code_challenge", pkce_challenge(attempt->verifier)},
                                {"code_challenge_method", "S256"},
                                {"state", attempt->state},
                                {"scope", "profile email"},
                                {"mode", "reconnect"}};
  EXPECT_EQ(query, expected);
  EXPECT_EQ(attempt->mode, "reconnect");
  EXPECT_TRUE(is_base64url_43(attempt->verifier)) << attempt->verifier;
  EXPECT_TRUE(is_base64url_43(attempt->state)) << attempt->state;
  EXPECT_TRUE(is_base64url_43(query.at("code_challenge"))) << query.at("code_challenge");
  EXPECT_TRUE(serves(attempt->port)) << "the attempt's loopback server is not listening";
}

TEST_F(AuthBeginTest, ASecondAttemptReplacesTheFirstAndClosesItsPort) {
  ASSERT_EQ(error_text(begin("signin")), "<ok>");
  const auto first = pending();
  ASSERT_TRUE(first);
  ASSERT_EQ(error_text(begin("signup")), "<ok>");
  const auto second = pending();
  ASSERT_TRUE(second);
  EXPECT_NE(first->state, second->state);
  EXPECT_NE(first->verifier, second->verifier);
  // The new attempt needs its bound listener before it can replace the old one, whose port is
  // still open at that moment, so the two cannot be equal.
  EXPECT_NE(first->port, second->port);
  EXPECT_EQ(second->mode, "signup");
  // abort() only asks the server to end. The port is certain to be closed once finished() is
  // raised, so the probe must wait for it.
  EXPECT_EQ(first->server->finished().wait(20s), ovik_kl::engine::WatchWake::raised);
  EXPECT_TRUE(RawHttpClient::port_refuses(first->port));
  EXPECT_TRUE(serves(second->port));
  EXPECT_EQ(window_->opened_urls().size(), 2u);
}

TEST_F(AuthBeginTest, KeepsAQueryTheBaseAlreadyHasBeforeTheEightPairs) {
  configured_base_ = "https://auth.test/?x=1";
  ASSERT_EQ(error_text(begin("signin")), "<ok>");
  const auto opened = window_->opened_urls();
  ASSERT_EQ(opened.size(), 1u);
  const auto url = runner::parse_url(opened[0]);
  ASSERT_TRUE(url);
  const auto names = pair_names(url->query.value_or(""));
  // The base's own pair and the eight of the attempt: x comes first, response_type is at index 1
  // and mode at index 8.
  ASSERT_EQ(names.size(), 9u) << opened[0];
  EXPECT_TRUE(url->query->starts_with("x=1")) << opened[0];
  EXPECT_EQ(names[1], "response_type");
  EXPECT_EQ(names[8], "mode");
}

TEST_F(AuthBeginTest, RefusesAnUnknownModeAndLeavesTheRunningAttemptAlone) {
  ASSERT_EQ(error_text(begin("signin")), "<ok>");
  const auto before = pending();
  ASSERT_TRUE(before);
  // Differences in case, an added hyphen and an empty text are all refused, so the match is exact.
  // The quote inside the first one shows that the message escapes it.
  for (const char* mode : {"sign\"in", "SignIn", "sign-in", ""}) {
    const std::string quoted = std::string(mode) == "sign\"in" ? "\"sign\\\"in\"" : "\"" + std::string(mode) + "\"";
    EXPECT_EQ(error_text(begin(mode)), "invalid mode: " + quoted + " (expected \"signin\", \"signup\" or \"reconnect\")");
  }
  const auto after = pending();
  ASSERT_TRUE(after);
  // The same state and port show that the refusal came before the pending record was touched.
  EXPECT_EQ(after->state, before->state);
  EXPECT_EQ(after->port, before->port);
  EXPECT_TRUE(serves(before->port));
  EXPECT_EQ(window_->opened_urls().size(), 1u);
}

TEST_F(AuthBeginTest, AnHttpBaseLeavesARunningAttemptButIsNotOpened) {
  configured_base_ = "http://auth.test";
  // may_open_url is empty in this fixture, so the https-only rule applies. The refusal arrives
  // with the attempt already stored and its server listening.
  EXPECT_EQ(error_text(begin("signin")), "refused: only https URLs may be opened");
  const auto attempt = pending();
  ASSERT_TRUE(attempt);
  EXPECT_TRUE(serves(attempt->port));
  EXPECT_TRUE(window_->opened_urls().empty());
}

TEST_F(AuthBeginTest, TheOpenersFailureIsTheAnswerAndTheAttemptStaysPending) {
  window_->fail_opening_with("no browser is installed");
  // The opener's text comes back as it is, without a prefix.
  EXPECT_EQ(error_text(begin("signin")), "no browser is installed");
  EXPECT_TRUE(pending().has_value());
}

TEST_F(AuthBeginTest, FailsBeforeBindingWithoutABaseOrWithOneThatIsNoUrl) {
  {
    // An empty variable counts as unset, so the lookup moves on to the configuration, which has no
    // value either.
    testing::ScopedEnv empty("CLOUD_AUTH_URL", "");
    configured_base_ = std::nullopt;
    EXPECT_EQ(error_text(begin("signin")), "cloud auth url not configured");
  }
  configured_base_ = "auth.test//";
  // The message names the base without its trailing slashes, so they are gone before the address
  // is parsed.
  EXPECT_EQ(error_text(begin("signin")), "invalid cloud auth url \"auth.test\": relative URL without a base");
  configured_base_ = "https://[::1/";
  EXPECT_EQ(error_text(begin("signin")), "invalid cloud auth url \"https://[::1\": invalid IPv6 address");
  EXPECT_FALSE(pending().has_value());
  EXPECT_TRUE(window_->opened_urls().empty());
}

TEST_F(AuthBeginTest, TheEnvironmentsBaseWinsOverTheConfiguration) {
  // The fixture's configured base is still set, so both sources have a value and the address
  // opened shows which one was used.
  testing::ScopedEnv env("CLOUD_AUTH_URL", "https://env.auth.test/");
  ASSERT_EQ(error_text(begin("signin")), "<ok>");
  ASSERT_EQ(window_->opened_urls().size(), 1u);
  EXPECT_TRUE(window_->opened_urls()[0].starts_with("https://env.auth.test/authorize/begin?")) << window_->opened_urls()[0];
}

TEST_F(AuthBeginTest, WithoutTheNetworkNothingStarts) {
  auto context = std::make_shared<world::ContextState>(world::ContextState::own());
  context->name = "sim:demo";
  // Only the network is switched off; a null context, as in the other tests, means everything is
  // available.
  context->available[static_cast<std::size_t>(context::OptionalPart::network)] = false;
  app_->context = context;
  const auto result = begin("signin");
  ASSERT_FALSE(result);
  const auto* refusal = std::get_if<context::NotAvailable>(&result.error());
  ASSERT_NE(refusal, nullptr);
  EXPECT_EQ(refusal->what, "the network");
  EXPECT_FALSE(pending().has_value());
  EXPECT_TRUE(window_->opened_urls().empty());
}

TEST_F(AuthBeginTest, APoisonedPendingLockFailsTheStartAndLetsTheNewServerRunOut) {
  // The start fails without storing a record, so the destructor finds no server to abort and
  // join() waits for this time-out instead.
  app_->loopback.server = 1s;
  // An exception leaving the work while the lock is held is what poisons it; with_lock passes the
  // exception on to its caller.
  EXPECT_THROW(app_->pending->with_lock([](std::optional<PendingSignIn>&) { throw std::runtime_error("boom"); }),
               std::runtime_error);
  EXPECT_EQ(error_text(begin("signin")), "pending-auth lock poisoned");
  // The lock stays poisoned for later callers too, so a callback gets the error rather than "no
  // match".
  EXPECT_EQ(app_->pending->take_if_state("x").error(), "pending-auth lock poisoned");
  EXPECT_TRUE(window_->opened_urls().empty());
}

}  // namespace
}  // namespace zelto::auth
