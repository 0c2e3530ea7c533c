// The completion of a browser sign-in against a loopback cloud, on an attempt started by
// the real sign-in start: the real knowledge-layer holder on temp ledgers, the real state
// database, the secret store against the fake Secret Service, and recording page, window
// and neighbours.

#include "app/src/account/sign_in_flow.hpp"

#include <gtest/gtest.h>

#include <map>

#include "app/src/account/account_data.hpp"
#include "app/src/auth/auth_begin.hpp"
#include "app/src/auth/loopback_server.hpp"
#include "app/src/auth/pending_auth.hpp"
#include "app/src/auth/session_calls.hpp"
#include "app/src/auth/tests/support/raw_http_client.hpp"
#include "app/src/auth/tests/support/recording_window.hpp"
#include "app/src/kl/tests/support/kl_host.hpp"
#include "app/src/secrets/secret_store.hpp"
#include "app/src/secrets/tests/support/test_bus.hpp"
#include "connectors/runner/platform/tests/support/fake_http_server.hpp"
#include "kl/core/tests/support/log_capture.hpp"
#include "kl/js/ascii_case.hpp"
#include "kl/js/json.hpp"

namespace zelto::account {
namespace {

using namespace std::chrono_literals;
using Sent = std::vector<std::pair<std::string, std::string>>;
using zelto::testing::FakeHttpServer;
using zelto::testing::RecordedRequest;
using zelto::testing::ScriptedAnswer;

// The default native answer in CloudScript spells out the same text as kNewSession. The two must
// stay equal, or get-session would not recognise the session that the sign-in receives.
constexpr const char* kNewSession = "sess-new";
constexpr const char* kOldSession = "sess-old";

// What one sign-in attempt put in the pending record, copied out from under its lock.
struct Attempt {
  // The completion needs all three: the state must come back in the callback, the verifier goes
  // into the token request, and the port is part of the redirect address sent with it.
  std::string verifier;
  std::string state;
  std::uint16_t port = 0;
};

// Flattens the three outcomes to one text so that a table of cases can compare them. Code and
// message of a failure both appear, as in "Failed [access_denied]: ...", so a right message under
// a wrong code still fails.
std::string shown(const auth::CallbackResult& result) {
  if (const auto* ignored = std::get_if<auth::CallbackIgnored>(&result)) return "Ignored: " + ignored->reason;
  if (std::holds_alternative<auth::CallbackCompleted>(result)) return "Completed";
  const auto& failure = std::get<auth::CallbackFailed>(result).failure;
  return "Failed [" + failure.code + "]: " + failure.message;
}

// Header names in HTTP do not depend on case, so they are compared that way. The first match wins,
// and nullopt means the header was not sent, which differs from one sent empty.
std::optional<std::string> header_of(const RecordedRequest& request, std::string_view name) {
  for (const auto& [key, value] : request.headers) {
    if (ovik_kl::js::equals_ignoring_ascii_case(key, name)) return value;
  }
  return std::nullopt;
}

// The cloud: the two token endpoints answer what the test scripts, get-session answers
// by the bearer it is shown (null for a session it does not know), sign-out answers 200.
struct CloudScript {
  // The defaults describe a sign-in that succeeds: the exchange gives an access token and the
  // native call turns it into the session. A test overrides just the step it wants to go wrong.
  ScriptedAnswer exchange{.body = R"({"access_token":"acc-1","token_type":"bearer"})"};
  ScriptedAnswer native{.body = R"({"token":"sess-new"})"};
  // Keyed by the bare session token, without the "Bearer " in front.
  std::map<std::string, ScriptedAnswer> sessions;
};

ScriptedAnswer user(std::string_view id, std::string_view email) {
  return {.headers = {{"Content-Type", "application/json"}},
          .body = R"({"user":{"id":")" + std::string(id) + R"(","email":")" + std::string(email) + R"("}})"};
}

// deps holds what the completion acts on and sign_in what started the attempt; both reach the same
// cloud, store and host. A test calls begin() for a pending attempt, passes its state to
// complete(), and then reads the cloud's requests, the page's events and the keyring. The
// callbacks capture this fixture, which is why the destructor stops the servers before the members
// go.
class SignInFlowTest : public ::testing::Test {
 protected:
  SignInFlowTest() {
    // The script is read when a request arrives, not when the responder is set, so a test may
    // change it between attempts without installing a new responder.
    cloud.set_responder([this](const RecordedRequest& request) -> std::optional<ScriptedAnswer> {
      if (request.target == "/api/auth/oauth2/token") return script.exchange;
      if (request.target == "/api/native/token") return script.native;
      if (request.target == "/api/auth/get-session") {
        const auto bearer = header_of(request, "authorization").value_or("");
        // Drops the seven characters of "Bearer ": "Bearer sess-new" becomes "sess-new". The
        // std::min keeps substr from throwing on a shorter header; one that is absent gives an
        // empty key, which is not in the map and so counts as an unknown session.
        const auto known = script.sessions.find(bearer.substr(std::min<std::size_t>(bearer.size(), 7)));
        if (known == script.sessions.end()) return ScriptedAnswer{.body = "null"};
        return known->second;
      }
      // Other paths, sign-out among them, are left to the server's default answer, but they are
      // still recorded and can be counted.
      return std::nullopt;
    });
    // Unless a test says otherwise, the new session belongs to account B. Tests that need a
    // different account to be open or stored use A.
    script.sessions[kNewSession] = user("B", "b@example.org");

    AccountApp& program = deps->account;
    program.account = std::make_shared<AccountState>(host.root.path() / "accounts", std::nullopt);
    program.kl = host.app;
    program.state_db = std::make_shared<store::StateDb>();
    program.blocking = host.runtime.blocking();
    program.set_secret_account = [this](std::optional<std::string_view> id) { store.set_account(id); };
    program.delete_secret = [this](std::string_view name) { return store.delete_secret(name); };
    program.write_secret = [this](std::string_view name, const boost::json::value& credential,
                                  const secrets::SecretMeta& meta) {
      return store.write_secret(name, credential, meta);
    };
    // The real opening of the state database, with no dialog to show a refusal on.
    program.open_world_database = own_world_database(nullptr);
    program.ai_probe_sweep_available = false;
    program.secrets = secrets::store_secret_reader(store);
    program.deferred_start.spawn_sources_startup = [this] { ++source_starts; };
    deps->push_channel_wake = [this] { ++push_wakes; };

    sign_in->executor = host.runtime.executor();
    sign_in->window = window;
    // The base address ends in slashes on purpose. The requests are still expected at paths such
    // as "/api/auth/oauth2/token", so the slashes at the end must be dropped when an address is
    // put together.
    sign_in->cloud_auth_url = [this] { return std::optional<std::string>(cloud.url("//")); };
    sign_in->pending = std::make_shared<auth::PendingAuthState>();
    // This is the flow the loopback server runs when a browser calls back. complete() calls
    // sign_in_flow itself and does not go through it.
    sign_in->sign_in_flow = make_sign_in_flow(deps);
  }

  // The attempts leave their loopback servers running, and those servers reach into this fixture.
  // The body of a destructor runs before the members are destroyed, so aborting and waiting here,
  // up to 20 seconds for each server, ends them while everything they use still exists.
  ~SignInFlowTest() override {
    for (const auto& server : servers) {
      server.abort();
      server.finished().wait(20s);
    }
  }

  // A fresh attempt through the sign-in start. The cloud's address is http, so the start
  // leaves the attempt pending and its server running, and refuses to open the browser.
  Attempt begin(std::string_view mode) {
    const auto began = auth::auth_begin(sign_in, mode);
    EXPECT_FALSE(began.has_value());
    // The record is read under its lock and copied, because completing the attempt removes it. The
    // server's handle is kept as well, so that the destructor can stop it. The record must be
    // there: it is dereferenced without a check.
    auto copied = sign_in->pending->with_lock([&](std::optional<auth::PendingSignIn>& record) {
      servers.push_back(record->server);
      return Attempt{record->verifier, record->state, record->port};
    });
    return copied.value();
  }

  bool pending() {
    return sign_in->pending->with_lock([](std::optional<auth::PendingSignIn>& record) { return record.has_value(); })
        .value();
  }

  // Hands the callback's query straight to the flow, with no browser or HTTP in between, and
  // blocks until the outcome is known.
  auth::CallbackResult complete(auth::QueryParams query) {
    return host.runtime.block_on(sign_in_flow(*sign_in, *deps, std::move(query)));
  }

  // Compares the whole request target, so a path with a query string behind it would not be
  // counted.
  std::size_t requests_to(std::string_view path) {
    return std::ranges::count_if(cloud.requests(), [&](const RecordedRequest& r) { return r.target == path; });
  }
  // Lists the sessions the cloud was asked to end, in the order of the requests. An empty text
  // stands for a sign-out without a bearer, so such a request would not go unnoticed.
  std::vector<std::string> sign_out_bearers() {
    std::vector<std::string> bearers;
    for (const auto& request : cloud.requests()) {
      if (request.target == "/api/auth/sign-out") bearers.push_back(header_of(request, "authorization").value_or(""));
    }
    return bearers;
  }

  // The session record exactly as the keyring holds it; none without one.
  std::optional<std::string> keyring_session() {
    // Searches the fake service by the attributes of the item and does not go through the store,
    // so what is compared is the written record and not the store's reading of it.
    const auto items = fake.find_items({{"service", "works.quenth.zelto"}, {"username", "session"}});
    if (items.empty()) return std::nullopt;
    const auto secret = fake.describe_item(items.front()).secret;
    return std::string(secret.begin(), secret.end());
  }
  // Compared as text with the keyring's bytes, so the order of the keys counts: meta before
  // credential, account before email, kind before token.
  static std::string session_record(std::string_view token, std::string_view id, std::string_view email) {
    return R"({"meta":{"account":")" + std::string(id) + R"(","email":")" + std::string(email) +
           R"("},"credential":{"kind":"bearer","token":")" + std::string(token) + R"("}})";
  }
  // Puts a session into the keyring without opening its account. The assertion returns from this
  // helper only; a failed write marks the test as failed but does not stop it.
  void store_session(std::string_view token, const SessionIdentity& identity) {
    ASSERT_TRUE(store_session_body(store, token, account_identity_meta(identity)).has_value());
  }

  // Declared first so that it outlives every task that talks to it.
  FakeHttpServer cloud;
  CloudScript script;
  zelto::testing::ScopedEnv no_env_base{"CLOUD_AUTH_URL", std::nullopt};
  secrets::testing::TestBus bus;
  secrets::testing::FakeSecretService fake{bus};
  secrets::KeychainClient client{bus.address()};
  secrets::SecretStore store{client};
  ovik_kl::testing::LogCapture auth_log{auth::kAuthLogTarget};
  kl::testing::KlHost host;
  std::shared_ptr<zelto::testing::RecordingWindow> window = std::make_shared<zelto::testing::RecordingWindow>();
  // Atomic because the hooks that count may run on the runtime's threads while the test reads from
  // its own.
  std::atomic<int> source_starts{0};
  std::atomic<int> push_wakes{0};
  std::shared_ptr<SignInAccountApp> deps = std::make_shared<SignInAccountApp>();
  std::shared_ptr<auth::SignInApp> sign_in = std::make_shared<auth::SignInApp>();
  std::vector<auth::LoopbackServerHandle> servers;
};

TEST_F(SignInFlowTest, RequestsThatDoNotBringThePendingStateChangeNothing) {
  const Attempt attempt = begin("signin");
  struct Case {
    auth::QueryParams query;
    std::string expected;
  };
  // An empty value counts as absent: an empty state is a missing state, and an empty error does
  // not make the request an error callback, so the fourth case ends at the missing code. The last
  // two alter the state by one character, once added and once cut off; with an error in the query
  // the mismatch gets its own text.
  const std::vector<Case> cases = {
      {{{"code", "c"}}, "Ignored: callback missing state"},
      {{{"code", "c"}, {"state", ""}}, "Ignored: callback missing state"},
      {{{"state", attempt.state}}, "Ignored: callback missing code"},
      {{{"state", attempt.state}, {"code", ""}, {"error", ""}}, "Ignored: callback missing code"},
      {{{"state", attempt.state + "x"}, {"code", "c"}}, "Ignored: state mismatch or no pending sign-in"},
      {{{"state", attempt.state.substr(1)}, {"error", "access_denied"}},
       "Ignored: error callback with a state we didn't issue"},
  };
  for (const auto& c : cases) EXPECT_EQ(shown(complete(c.query)), c.expected);
  // Had one of these requests used up the attempt, any stray call to the port could end a sign-in
  // before the real callback arrived.
  EXPECT_TRUE(pending());
  EXPECT_EQ(cloud.request_count(), 0U);
  EXPECT_TRUE(host.events->sent().empty());
}

TEST_F(SignInFlowTest, AnErrorCallbackEndsTheAttemptWithItsCode) {
  struct Case {
    auth::QueryParams extra;
    std::string expected;
    Sent events;
  };
  // Not all codes pass through unchanged: temporarily_unavailable is reported as server_error,
  // with the original word kept in the message, while access_denied and google_account_mismatch
  // keep their own code. The mismatch is also the one case here that sends the page an event.
  const std::vector<Case> cases = {
      // An error beside a code is still an error callback; its description is not used.
      {{{"error", "temporarily_unavailable"}, {"code", "c-1"}, {"error_description", "later"}},
       "Failed [server_error]: authorization server returned temporarily_unavailable",
       {}},
      {{{"error", "access_denied"}}, "Failed [access_denied]: authorization server returned access_denied", {}},
      {{{"error", "google_account_mismatch"}},
       "Failed [google_account_mismatch]: authorization server returned google_account_mismatch",
       {{"google-account-mismatch", "null"}}},
  };
  for (const auto& c : cases) {
    // A matching error callback ends the attempt, so a new one is needed for each case. The events
    // pile up over the rounds, hence the count taken before and the slice after it.
    const Attempt attempt = begin("signin");
    const std::size_t events_before = host.events->sent().size();
    auth::QueryParams query = c.extra;
    query["state"] = attempt.state;
    EXPECT_EQ(shown(complete(query)), c.expected);
    const Sent sent = host.events->sent();
    EXPECT_EQ(Sent(sent.begin() + static_cast<std::ptrdiff_t>(events_before), sent.end()), c.events) << c.expected;
    EXPECT_FALSE(pending());
    // The same query with the same state is now foreign, because the record it matched is gone.
    EXPECT_EQ(shown(complete(query)), "Ignored: error callback with a state we didn't issue");
  }
  EXPECT_EQ(cloud.request_count(), 0U);
  EXPECT_EQ(window->main_window_shows(), 0);
}

TEST_F(SignInFlowTest, TheTokenCallsSendExactlyTheirBodiesAndNoAuthorization) {
  const Attempt attempt = begin("signin");
  // The code holds a slash and a space to show the form encoding: "c/1 x" must arrive as
  // "c%2F1+x", with the space as a plus sign.
  ASSERT_EQ(shown(complete({{"code", "c/1 x"}, {"state", attempt.state}})), "Completed");
  const auto requests = cloud.requests();
  // At least two, not exactly two, since looking up the account follows the token calls. The
  // assertion guards the two indexes used below.
  ASSERT_GE(requests.size(), 2U);
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[0].target, "/api/auth/oauth2/token");
  EXPECT_EQ(requests[0].body, "grant_type=authorization_code&code=c%2F1+x&code_verifier=" + attempt.verifier +
                                  "&client_id=zelto-desktop&redirect_uri=http%3A%2F%2F127.0.0.1%3A" +
                                  std::to_string(attempt.port) + "%2Fcallback");
  EXPECT_EQ(header_of(requests[0], "content-type"), "application/x-www-form-urlencoded");
  EXPECT_EQ(requests[1].method, "POST");
  EXPECT_EQ(requests[1].target, "/api/native/token");
  EXPECT_EQ(requests[1].body, R"({"access_token":"acc-1"})");
  EXPECT_EQ(header_of(requests[1], "content-type"), "application/json");
  for (const auto& request : {requests[0], requests[1]}) {
    EXPECT_EQ(header_of(request, "authorization"), std::nullopt) << request.raw;
  }
}

TEST_F(SignInFlowTest, ATokenAnswerThatGivesNoTokenFailsBeforeAnySessionExists) {
  const std::string html = "<html><body>oops</body></html>";
  // Copied before the loop starts to overwrite script.native; the cases that should fail at the
  // exchange keep a working second step, so their failure cannot come from there.
  const ScriptedAnswer good_native = script.native;
  struct Case {
    ScriptedAnswer exchange;
    ScriptedAnswer native;
    std::string expected;
  };
  // An error member wins over both the status and a token beside it: the first two cases, with
  // status 400 and 200, give the same text. An empty access token is not a missing one, so the
  // seventh case goes on to the native call and fails there. For the HTML bodies the reason is
  // taken from the parser itself, so its wording is not fixed here.
  const std::vector<Case> cases = {
      {{.status = 400, .body = R"({"error":"invalid_grant"})"}, good_native,
       "token endpoint returned invalid_grant: "},
      {{.status = 200, .body = R"({"error":"invalid_grant","access_token":"acc-1"})"}, good_native,
       "token endpoint returned invalid_grant: "},
      {{.body = R"({"error":"invalid_request","error_description":"bad verifier"})"}, good_native,
       "token endpoint returned invalid_request: bad verifier"},
      {{.status = 500, .headers = {{"Content-Type", "text/html"}}, .body = html}, good_native,
       "invalid token response: " + ovik_kl::js::parse_json(html).error()},
      {{.body = R"({"token_type":"bearer"})"}, good_native, "token response missing access_token"},
      {{.body = R"(["acc-1"])"}, good_native, "token response missing access_token"},
      {{.body = R"({"access_token":""})"}, {.status = 401, .body = R"({"error":"expired"})"},
       "native token endpoint returned expired: "},
      {{.body = R"({"access_token":"a"})"}, {.status = 502, .body = html},
       "invalid native-token response: " + ovik_kl::js::parse_json(html).error()},
      {{.body = R"({"access_token":"a"})"}, {.body = R"({"access_token":"a"})"}, "native-token response missing token"},
  };
  for (const auto& c : cases) {
    script.exchange = c.exchange;
    script.native = c.native;
    const Attempt attempt = begin("signin");
    EXPECT_EQ(shown(complete({{"code", "c"}, {"state", attempt.state}})), "Failed [server_error]: " + c.expected);
    EXPECT_FALSE(pending());
  }
  // Failing at this point means no session token was received, so there is nothing to look up,
  // nothing to end and nothing to store.
  EXPECT_EQ(requests_to("/api/auth/get-session"), 0U);
  EXPECT_EQ(requests_to("/api/auth/sign-out"), 0U);
  EXPECT_EQ(keyring_session(), std::nullopt);
  EXPECT_TRUE(host.events->sent().empty());
}

TEST_F(SignInFlowTest, AnExchangeWithoutAWholeAnswerTellsWhetherItsHeadArrived) {
  // The head arrives, then a chunk size that is no number.
  script.exchange = {.raw = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n"};
  Attempt attempt = begin("signin");
  std::string result = shown(complete({{"code", "c"}, {"state", attempt.state}}));
  // Only the beginning is fixed, because the rest is the reason given by the transport. "body read
  // error" means the head had arrived; "transport error" below means there was no answer at all.
  EXPECT_TRUE(result.starts_with("Failed [server_error]: token exchange body read error: ")) << result;

  std::uint16_t closed_port = 0;
  {
    // The server lives just long enough to be given a port. Once it is destroyed nothing listens
    // there, so connecting to that port should fail.
    FakeHttpServer gone;
    closed_port = gone.port();
  }
  attempt = begin("signin");
  // Changed after begin(), so the attempt starts like the others and only its completion meets the
  // closed port.
  sign_in->cloud_auth_url = [closed_port] {
    return std::optional<std::string>("http://127.0.0.1:" + std::to_string(closed_port));
  };
  result = shown(complete({{"code", "c"}, {"state", attempt.state}}));
  EXPECT_TRUE(result.starts_with("Failed [server_error]: token exchange transport error: ")) << result;
  EXPECT_EQ(requests_to("/api/native/token"), 0U);
}

TEST_F(SignInFlowTest, ASessionWhoseAccountIsNotLearnedIsEndedOnce) {
  struct Case {
    // No value means that the session is taken out of the script, which makes get-session answer
    // null, as it does for a session it does not know.
    std::optional<ScriptedAnswer> lookup;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {std::nullopt, "the cloud does not know the new session"},
      {ScriptedAnswer{.status = 401, .body = "{}"}, "get-session answered 401 Unauthorized"},
      {ScriptedAnswer{.body = R"({"user":{"id":"a.b","email":"a@b.c"}})"},
       "the account id \"a.b\" is not 1 to 128 letters, digits, '_' or '-'"},
  };
  // The cloud's list of requests is not cleared between the cases, so the expected number of
  // sign-outs grows by one per round: 1, 2, 3. A session ended twice, or not at all, would break
  // the count in its own round.
  std::size_t sign_outs = 0;
  for (const auto& c : cases) {
    if (c.lookup) {
      script.sessions[kNewSession] = *c.lookup;
    } else {
      script.sessions.erase(kNewSession);
    }
    const Attempt attempt = begin("signin");
    EXPECT_EQ(shown(complete({{"code", "c"}, {"state", attempt.state}})),
              "Failed [server_error]: Zelto could not learn which account signed in: " + c.expected);
    ++sign_outs;
    EXPECT_EQ(sign_out_bearers(), std::vector<std::string>(sign_outs, "Bearer sess-new")) << c.expected;
  }
  EXPECT_EQ(keyring_session(), std::nullopt);
  EXPECT_EQ(deps->account.account->current_account(), std::nullopt);
  EXPECT_TRUE(host.events->sent().empty());
}

TEST_F(SignInFlowTest, AReconnectThatReachesAnotherAccountKeepsTheStoredSession) {
  // The stored session belongs to A, while the new one leads to B by the fixture's default. That
  // difference is what turns this reconnect down.
  store_session(kOldSession, {"A", "a@example.org"});
  script.sessions[kOldSession] = user("A", "a@example.org");
  const Attempt attempt = begin("reconnect");
  EXPECT_EQ(shown(complete({{"code", "c"}, {"state", attempt.state}})),
            "Failed [google_account_mismatch]: the Google sign-in reached another Zelto account; the stored session "
            "stays");
  // It is the new session that is ended. The stored one must appear neither here nor changed in
  // the keyring, or a reconnect through the wrong account would cost the person a working session.
  EXPECT_EQ(sign_out_bearers(), (std::vector<std::string>{"Bearer sess-new"}));
  EXPECT_EQ(keyring_session(), session_record(kOldSession, "A", "a@example.org"));
  EXPECT_EQ(host.events->sent(), (Sent{{"google-account-mismatch", "null"}}));
  EXPECT_EQ(deps->account.account->current_account(), std::nullopt);
  EXPECT_EQ(source_starts.load(), 0);
}

TEST_F(SignInFlowTest, AReconnectThatCannotCompareEndsTheNewSession) {
  store_session(kOldSession, {"A", "a@example.org"});
  // A 503 says nothing about whose session it is, unlike the null answer for an unknown one. The
  // reconnect therefore fails instead of going on as if there were nothing to compare.
  script.sessions[kOldSession] = ScriptedAnswer{.status = 503};
  const Attempt attempt = begin("reconnect");
  EXPECT_EQ(shown(complete({{"code", "c"}, {"state", attempt.state}})),
            "Failed [server_error]: could not compare the reconnect's account: get-session answered 503 Service "
            "Unavailable");
  EXPECT_EQ(sign_out_bearers(), (std::vector<std::string>{"Bearer sess-new"}));
  EXPECT_EQ(keyring_session(), session_record(kOldSession, "A", "a@example.org"));
}

TEST_F(SignInFlowTest, AReconnectToTheSameAccountOrWithNothingToCompareSignsIn) {
  struct Case {
    std::optional<std::string> stored;
    std::string label;
  };
  // No stored session; one the cloud no longer knows; one of the same account.
  const std::vector<Case> cases = {{std::nullopt, "none stored"}, {"sess-gone", "unknown"}, {kOldSession, "same"}};
  // Same id but another email than the new session has: the reconnect still passes, so accounts
  // are compared by id and not by address.
  script.sessions[kOldSession] = user("B", "old@example.org");
  for (const auto& c : cases) {
    if (c.stored) store_session(*c.stored, {"B", "b@example.org"});
    const Attempt attempt = begin("reconnect");
    EXPECT_EQ(shown(complete({{"code", "c"}, {"state", attempt.state}})), "Completed") << c.label;
    EXPECT_EQ(keyring_session(), session_record(kNewSession, "B", "b@example.org")) << c.label;
    // The session just written would otherwise be the stored one of the next round. Account B does
    // stay open from the first round on.
    ASSERT_TRUE(store.delete_secret("session").has_value());
  }
  // Replacing a stored session does not end it in the cloud either, whether the cloud still knew
  // it or not.
  EXPECT_TRUE(sign_out_bearers().empty());
}

TEST_F(SignInFlowTest, ACompletedSignInKeepsTheSessionOpensTheAccountAndTellsThePage) {
  const Attempt attempt = begin("signin");
  const auth::QueryParams callback = {{"code", "c"}, {"state", attempt.state}};
  ASSERT_EQ(shown(complete(callback)), "Completed");
  // The order is part of what is promised to the page: it hears of the account first and of the
  // finished sign-in after that.
  EXPECT_EQ(host.events->sent(),
            (Sent{{"account-changed", R"({"id":"B","email":"b@example.org"})"}, {"signed-in", "null"}}));
  EXPECT_EQ(keyring_session(), session_record(kNewSession, "B", "b@example.org"));
  EXPECT_EQ(deps->account.account->current_account(), SessionIdentity("B", "b@example.org"));
  // Waits for the knowledge layer to settle before the database file is looked for in the
  // account's folder.
  EXPECT_EQ(host.settled(), "Open");
  EXPECT_TRUE(std::filesystem::exists(host.account("B") / "zelto-state.db"));
  EXPECT_EQ(source_starts.load(), 1);
  EXPECT_EQ(push_wakes.load(), 1);
  EXPECT_TRUE(sign_out_bearers().empty());

  // Success uses up the attempt as well. The repeated callback sends no further event and, as the
  // count of one shows, does not spend the code a second time.
  EXPECT_EQ(shown(complete(callback)), "Ignored: state mismatch or no pending sign-in");
  EXPECT_EQ(host.events->sent().size(), 2U);
  EXPECT_EQ(requests_to("/api/auth/oauth2/token"), 1U);
}

TEST_F(SignInFlowTest, SigningInToAnotherAccountClosesTheOpenOneFirst) {
  // Opens A through the same switch that the sign-in uses, which accounts for the first event in
  // the list below. The null event between A and B shows that A was closed before B was opened.
  ASSERT_TRUE(host.runtime.block_on(switch_account(deps->account, {"A", "a@example.org"}, false)).has_value());
  store_session(kOldSession, {"A", "a@example.org"});
  const Attempt attempt = begin("signin");
  ASSERT_EQ(shown(complete({{"code", "c"}, {"state", attempt.state}})), "Completed");
  EXPECT_EQ(host.events->sent(), (Sent{{"account-changed", R"({"id":"A","email":"a@example.org"})"},
                                       {"account-changed", "null"},
                                       {"account-changed", R"({"id":"B","email":"b@example.org"})"},
                                       {"signed-in", "null"}}));
  EXPECT_EQ(keyring_session(), session_record(kNewSession, "B", "b@example.org"));
}

TEST_F(SignInFlowTest, SigningInAgainToTheOpenAccountOnlyReplacesTheSession) {
  ASSERT_TRUE(host.runtime.block_on(switch_account(deps->account, {"B", "b@example.org"}, false)).has_value());
  // Set by hand to see it cleared: a start left pending would otherwise run later, on top of the
  // one made by the sign-in.
  deps->account.account->deferred_start_pending.store(true);
  store_session(kOldSession, {"B", "b@example.org"});
  const Attempt attempt = begin("signin");
  ASSERT_EQ(shown(complete({{"code", "c"}, {"state", attempt.state}})), "Completed");
  // The single account-changed event comes from the switch at the top of the test. Signing in
  // again to the open account adds signed-in alone, so the page does not see its account close and
  // reopen.
  EXPECT_EQ(host.events->sent(),
            (Sent{{"account-changed", R"({"id":"B","email":"b@example.org"})"}, {"signed-in", "null"}}));
  EXPECT_EQ(keyring_session(), session_record(kNewSession, "B", "b@example.org"));
  EXPECT_EQ(source_starts.load(), 1);
  EXPECT_FALSE(deps->account.account->deferred_start_pending.load()) << "the sign-in started the work itself";
}

TEST_F(SignInFlowTest, ALockedKeyringShowsTheWindowAndKeepsNothing) {
  // The dismissed prompt matters as much as the lock: with it the keyring stays locked, so writing
  // the session fails.
  fake.set_collection_locked(secrets::testing::FakeSecretService::kLogin, true);
  fake.set_prompt_mode("dismiss");
  const Attempt attempt = begin("signin");
  const auth::CallbackResult result = complete({{"code", "c"}, {"state", attempt.state}});
  ASSERT_TRUE(std::holds_alternative<auth::CallbackFailed>(result)) << shown(result);
  const auto& failure = std::get<auth::CallbackFailed>(result).failure;
  EXPECT_EQ(failure.code, "server_error");
  // The message starts with this word while the code stays the general server_error, so the code
  // alone does not tell this failure from the others.
  EXPECT_TRUE(failure.message.starts_with("keyring_unavailable")) << failure.message;
  EXPECT_EQ(host.events->sent(), (Sent{{"keyring-unavailable", "null"}}));
  EXPECT_EQ(window->main_window_shows(), 1);
  EXPECT_TRUE(sign_out_bearers().empty()) << "the session is not ended when it cannot be kept";
  EXPECT_EQ(deps->account.account->current_account(), std::nullopt);
  EXPECT_EQ(source_starts.load(), 0);
}

TEST_F(SignInFlowTest, ALockedKeyringThatThePageCannotHearIsLogged) {
  fake.set_collection_locked(secrets::testing::FakeSecretService::kLogin, true);
  fake.set_prompt_mode("dismiss");
  // Sending this event now fails with "no webview". The failure goes to the log as a warning, and
  // neither the result nor the showing of the window depends on it.
  host.events->refuse("keyring-unavailable", "no webview");
  const Attempt attempt = begin("signin");
  const std::string result = shown(complete({{"code", "c"}, {"state", attempt.state}}));
  EXPECT_TRUE(result.starts_with("Failed [server_error]: keyring_unavailable")) << result;
  std::vector<std::string> warnings;
  for (const auto& line : auth_log.lines()) {
    if (line.level == spdlog::level::warn) warnings.push_back(line.text);
  }
  EXPECT_EQ(warnings,
            (std::vector<std::string>{"could not tell the window that the keyring is not available: no webview"}));
  EXPECT_EQ(window->main_window_shows(), 1);
}

TEST_F(SignInFlowTest, AnAccountThatDoesNotOpenTakesItsSessionBackOut) {
  // Replaces the opening after the setup, so the account is learned as usual and then its database
  // fails to open.
  deps->account.open_world_database = [](const std::filesystem::path&)
      -> std::expected<std::unique_ptr<store::StateDb>, std::string> {
    return std::unexpected(std::string("open store: disk on fire"));
  };
  const Attempt attempt = begin("signin");
  EXPECT_EQ(shown(complete({{"code", "c"}, {"state", attempt.state}})),
            "Failed [server_error]: the signed-in account did not open: the state database did not open: open store: "
            "disk on fire");
  // Both copies have to go: a session left in the keyring would belong to an account that never
  // opened, and one left in the cloud would stay valid with nobody holding it.
  EXPECT_EQ(keyring_session(), std::nullopt);
  EXPECT_EQ(sign_out_bearers(), (std::vector<std::string>{"Bearer sess-new"}));
  EXPECT_EQ(deps->account.account->current_account(), std::nullopt);
  EXPECT_TRUE(host.events->sent().empty());
  EXPECT_EQ(source_starts.load(), 0);
}

TEST_F(SignInFlowTest, WithoutAnAccountRecordTheSessionIsNotKept) {
  // Without the record there is no account to open, although the cloud has already given out a
  // session. It is cleaned up just as after a failed opening.
  deps->account.account.reset();
  const Attempt attempt = begin("signin");
  EXPECT_EQ(shown(complete({{"code", "c"}, {"state", attempt.state}})),
            "Failed [server_error]: the signed-in account did not open: This copy of Zelto keeps no account data.");
  EXPECT_EQ(keyring_session(), std::nullopt);
  EXPECT_EQ(sign_out_bearers(), (std::vector<std::string>{"Bearer sess-new"}));
}

TEST_F(SignInFlowTest, ASignedInEventThatDoesNotReachThePageFailsTheOpenSignIn) {
  host.events->refuse("signed-in", "no webview");
  const Attempt attempt = begin("signin");
  EXPECT_EQ(shown(complete({{"code", "c"}, {"state", attempt.state}})),
            "Failed [server_error]: emit signed-in failed: no webview");
  // By the time the event is sent the session is stored and the account is open. The failed notice
  // is reported but undoes neither, in contrast to an account that does not open.
  EXPECT_EQ(keyring_session(), session_record(kNewSession, "B", "b@example.org"));
  EXPECT_EQ(deps->account.account->current_account(), SessionIdentity("B", "b@example.org"));
  EXPECT_TRUE(sign_out_bearers().empty());
}

TEST_F(SignInFlowTest, TheLoopbackServerRedirectsTheBrowserAfterTheCompletion) {
  const Attempt attempt = begin("signin");
  zelto::testing::RawHttpClient browser(attempt.port);
  // Goes through the real server and the flow set in the fixture. The state is encoded so that
  // characters with a meaning in a query arrive unchanged; otherwise it would not match the
  // pending one.
  browser.send_request("GET", "/callback?code=c&state=" + auth::form_encode(attempt.state));
  const auto answer = browser.read_response(60s);
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->status, 302U);
  // The redirect has a single slash before "authorized" although the base address ends in two.
  EXPECT_EQ(answer->header("location"), cloud.url("/authorized"));
  EXPECT_EQ(window->main_window_shows(), 1);
  EXPECT_EQ(host.events->sent().back(), (std::pair<std::string, std::string>{"signed-in", "null"}));
}

}  // namespace
}  // namespace zelto::account
