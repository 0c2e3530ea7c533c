// The relay against a fake cloud that answers scripted relay tokens at "/me/ai-credential"
// and a fake gateway that records the bearer of every request and refuses chosen tokens
// with 401, on a virtual clock.

#include "app/src/kl/ai_relay.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <boost/asio/experimental/awaitable_operators.hpp>

#include "app/src/kl/tests/support/kl_test_support.hpp"
#include "app/src/net/tests/support/task_runner.hpp"
#include "app/src/secrets/tests/support/memory_secrets.hpp"
#include "connectors/runner/platform/tests/support/fake_http_server.hpp"
#include "kl/core/tests/support/log_capture.hpp"

namespace zelto::kl {
namespace {

namespace ai = ovik_kl::ai;
using testing::relay_token;
using testing::VirtualClock;
using zelto::testing::FakeHttpServer;
using zelto::testing::ScopedEnv;
using zelto::testing::ScriptedAnswer;

// In seconds, as the tokens' iat and exp are; the virtual clock counts milliseconds and starts at
// this value times 1000.
constexpr std::int64_t kNowS = 1'700'000'000;

// Builds the payload of a relay token. Without an iat the claim is left out altogether, which the
// transport treats differently from an old one. The doubled braces are fmt's escape for one brace.
// `sub` is inserted without JSON escaping, so it must hold no quotes or backslashes.
std::string claims(std::string_view sub, std::optional<std::int64_t> iat, std::int64_t exp) {
  if (iat) return fmt::format(R"({{"scope":"ai-relay","sub":"{}","iat":{},"exp":{}}})", sub, *iat, exp);
  return fmt::format(R"({{"scope":"ai-relay","sub":"{}","exp":{}}})", sub, exp);
}

// Joins the values of all authorization headers with " | ", so a request that carries two cannot
// pass a comparison with one bearer. Gives an empty text when there is none.
std::string bearer_of(const zelto::testing::RecordedRequest& request) {
  std::string found;
  for (const auto& [name, value] : request.headers) {
    std::string lower = name;
    // Header names are case-insensitive in HTTP. The lambda takes unsigned char because
    // std::tolower is undefined for negative values.
    std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
    if (lower == "authorization") found += (found.empty() ? "" : " | ") + value;
  }
  return found;
}

// Holds both fake servers, the clock, the session and the captured log. A test scripts the cloud's
// tokens, builds a relay with transport(), posts through it and moves the clock; then it compares
// the bearers the gateway saw with the number of cloud requests. Both are needed, since the
// bearers alone do not show a renewal that failed.
class RelayTest : public ::testing::Test {
 protected:
  RelayTest() {
    // Called for each gateway request. The lock guards `refused` against refuse(), as the server
    // may answer on a thread other than the test's.
    gateway.set_responder([this](const zelto::testing::RecordedRequest& request) -> std::optional<ScriptedAnswer> {
      std::lock_guard lock(refused_mutex);
      if (refused.contains(bearer_of(request))) {
        // The delay keeps a refusal open long enough for a second request to leave with the same
        // token.
        return ScriptedAnswer{.status = 401, .body = "{}", .delay = refusal_delay};
      }
      return ScriptedAnswer{.status = 200, .body = R"({"ok":true})"};
    });
  }

  AiRelaySettings settings() {
    AiRelaySettings out;
    out.cloud_address = cloud.url("");
    // Reads the member at each call, so a test can sign out by resetting `session`, even after the
    // settings are made.
    out.read_session = [this]() -> std::expected<std::optional<std::string>, std::string> { return session; };
    out.clock = clock;
    out.blocking = pool;
    return out;
  }
  std::shared_ptr<ai::ModelTransport> transport(const std::string& key) {
    return relay_transport_for(gateway.url(""), key, settings());
  }
  // Queues one answer for one renewal. It has to be queued before the request that triggers the
  // renewal.
  void cloud_answers(const std::string& token) {
    cloud.push_answer(
        {.headers = {{"Content-Type", "application/json"}}, .body = R"({"relay_token":")" + token + R"("})"});
  }
  void refuse(const std::string& token) {
    std::lock_guard lock(refused_mutex);
    // The responder looks up the whole header value, so the scheme is part of the entry.
    refused.insert("Bearer " + token);
  }
  ai::TransportOutcome post(ai::ModelTransport& relay,
                            ai::ProviderHeaders headers = {{"content-type", "application/json"}}) {
    return zelto::testing::run_task(
        relay.post(gateway.url("/v1/chat/completions"), std::move(headers), boost::json::object{{"n", 1}}, 1000));
  }
  // One entry for each request in the order recorded, refused ones included, so comparing this
  // list also checks how many requests reached the gateway.
  std::vector<std::string> gateway_bearers() {
    std::vector<std::string> out;
    for (const auto& request : gateway.requests()) out.push_back(bearer_of(request));
    return out;
  }
  std::vector<std::string> warnings() {
    std::vector<std::string> out;
    for (const auto& line : log.lines()) {
      if (line.level == spdlog::level::warn) out.push_back(line.text);
    }
    return out;
  }
  // Folds the three kinds of outcome into one text: the status for an answer, "401" too, the
  // message for a failure, else "aborted". A mismatch then prints what really happened.
  static std::string status_of(const ai::TransportOutcome& outcome) {
    if (const auto* answer = std::get_if<ai::TransportAnswer>(&outcome)) return std::to_string(answer->status);
    if (const auto* failure = std::get_if<ai::TransportFailure>(&outcome)) return failure->message;
    return "aborted";
  }

  FakeHttpServer cloud;
  FakeHttpServer gateway;
  // `cloud` must stay declared above this member, because members are initialized in declaration
  // order and this one calls cloud.url.
  ScopedEnv cloud_env{"CLOUD_AUTH_URL", cloud.url("")};
  std::shared_ptr<VirtualClock> clock = std::make_shared<VirtualClock>(kNowS * 1000);
  std::shared_ptr<ovik_kl::engine::BlockingPool> pool = std::make_shared<ovik_kl::engine::BlockingPool>(1);
  std::optional<std::string> session = "s3ss";
  ovik_kl::testing::LogCapture log{kRelayLogTarget};
  std::mutex refused_mutex;
  std::set<std::string> refused;
  std::chrono::milliseconds refusal_delay{0};
};

TEST_F(RelayTest, ATokenWithoutIatIsRenewedBeforeTheFirstRequestAndThenAtItsMidpoint) {
  // Without iat there is no midpoint to compute, so the token counts as due at once and is never
  // sent here.
  const std::string key = relay_token(claims("acct", std::nullopt, kNowS + 3600));
  // By its own claims this token's midpoint would be kNowS + 1790. The request at 1799 s still
  // sends it, which shows that half of its 3600 s is counted from the local clock.
  const std::string second = relay_token(claims("acct", kNowS - 10, kNowS + 3590));
  const std::string third = relay_token(claims("acct", kNowS + 1800, kNowS + 5400));
  cloud_answers(second);
  auto relay = transport(key);
  EXPECT_EQ(status_of(post(*relay)), "200");
  EXPECT_EQ(status_of(post(*relay)), "200");
  // The new token's own lifetime (1 hour) counts from the local clock at the renewal.
  clock->advance(std::chrono::seconds(1799));
  EXPECT_EQ(status_of(post(*relay)), "200");
  // Queued only after the request at 1799 s, so a renewal that came a second early would not get
  // this token.
  cloud_answers(third);
  clock->advance(std::chrono::seconds(1));
  EXPECT_EQ(status_of(post(*relay)), "200");

  EXPECT_EQ(gateway_bearers(),
            (std::vector<std::string>{"Bearer " + second, "Bearer " + second, "Bearer " + second, "Bearer " + third}));
  const auto requests = cloud.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].target, "/me/ai-credential");
  EXPECT_EQ(bearer_of(requests[0]), "Bearer s3ss");
  EXPECT_TRUE(warnings().empty());
}

TEST_F(RelayTest, ATokenWithIatIsFirstRenewedAtTheMidpointOfIatAndExp) {
  // (iat + exp) × 1000 / 2, rounded down: 1,700,001,699,500 ms.
  const std::string key = relay_token(claims("acct", kNowS - 100, kNowS + 3499));
  const std::string renewed = relay_token(claims("acct", kNowS, kNowS + 3600));
  cloud_answers(renewed);
  auto relay = transport(key);
  EXPECT_EQ(status_of(post(*relay)), "200");
  // The midpoint lies 1,699,500 ms after the clock's start. This stops one millisecond short of
  // it, and the next step lands exactly on it, where the renewal is already due.
  clock->advance(std::chrono::milliseconds(1'699'499));
  EXPECT_EQ(status_of(post(*relay)), "200");
  clock->advance(std::chrono::milliseconds(1));
  EXPECT_EQ(status_of(post(*relay)), "200");
  EXPECT_EQ(gateway_bearers(), (std::vector<std::string>{"Bearer " + key, "Bearer " + key, "Bearer " + renewed}));
  EXPECT_EQ(cloud.request_count(), 1u);
}

TEST_F(RelayTest, ATokenThatExpiresWithinAMinuteIsRenewedFirstThoughItsMidpointLiesAhead) {
  // The midpoint is kNowS + 40, still ahead, so the midpoint rule alone would send this token. It
  // has exactly 60 s left, and the limit includes that value.
  const std::string key = relay_token(claims("acct", kNowS + 20, kNowS + 60));
  const std::string renewed = relay_token(claims("acct", kNowS, kNowS + 3600));
  cloud_answers(renewed);
  auto relay = transport(key);
  EXPECT_EQ(status_of(post(*relay)), "200");
  EXPECT_EQ(gateway_bearers(), (std::vector<std::string>{"Bearer " + renewed}));
}

TEST_F(RelayTest, AKeyThatIsNoRelayTokenIsSentUnchangedAndNeverRenewed) {
  // Each key fails at a different step: no token structure, a middle part that is not base64url, a
  // payload that is not JSON, another scope, a missing sub, and an exp that is not a whole number.
  const std::vector<std::string> keys = {
      "sk-plain-key",
      "head.not*base64url.sig",
      relay_token("not json"),
      relay_token(R"({"scope":"other","sub":"acct","exp":1})"),
      relay_token(R"({"scope":"ai-relay","exp":1})"),
      relay_token(R"({"scope":"ai-relay","sub":"acct","exp":1.5})"),
  };
  std::vector<std::string> expected;
  for (const std::string& key : keys) {
    auto plain = transport(key);
    // A year for each key takes the clock far past every exp given, so a renewal by time would
    // have shown up in the cloud's count.
    clock->advance(std::chrono::hours(24 * 365));
    // For such a key the transport adds no bearer of its own, so the caller's header has to be
    // there and must arrive unchanged.
    EXPECT_EQ(status_of(post(*plain, {{"authorization", "Bearer " + key}})), "200") << key;
    expected.push_back("Bearer " + key);
  }
  EXPECT_EQ(gateway_bearers(), expected);
  EXPECT_EQ(cloud.request_count(), 0u);
}

TEST_F(RelayTest, TwoRequestsRefusedForOneTokenCauseOneRenewalAndBothResendWithTheNewToken) {
  // The midpoint is kNowS + 1740, so no renewal is due by time; only the gateway's 401 can cause
  // one.
  const std::string key = relay_token(claims("acct", kNowS - 60, kNowS + 3540));
  const std::string renewed = relay_token(claims("acct", kNowS, kNowS + 3600));
  refuse(key);
  // Holds back both refusals so that the second request has left with the old token before the
  // first one learns of its 401.
  refusal_delay = std::chrono::milliseconds(100);
  cloud_answers(renewed);
  auto relay = transport(key);
  // The coroutine reaches its captures through this lambda object, which therefore has to outlive
  // the run; calling a temporary lambda would leave the references dangling.
  auto both = [&]() -> boost::asio::awaitable<std::pair<ai::TransportOutcome, ai::TransportOutcome>> {
    using namespace boost::asio::experimental::awaitable_operators;
    const std::string url = gateway.url("/v1/chat/completions");
    // `&&` runs both posts concurrently and resumes when both are done; awaiting them one after
    // the other would let the second start with the renewed token.
    auto [first, second] = co_await (relay->post(url, {}, boost::json::object{}, std::nullopt) &&
                                     relay->post(url, {}, boost::json::object{}, std::nullopt));
    co_return std::make_pair(std::move(first), std::move(second));
  };
  auto [first, second] = zelto::testing::run_task(both());
  EXPECT_EQ(status_of(first), "200");
  EXPECT_EQ(status_of(second), "200");
  // Two refused requests and two resent ones, yet a single cloud request: the second 401 is for a
  // token that has already been replaced, or whose renewal is under way, and starts no other.
  EXPECT_EQ(gateway_bearers(),
            (std::vector<std::string>{"Bearer " + key, "Bearer " + key, "Bearer " + renewed, "Bearer " + renewed}));
  EXPECT_EQ(cloud.request_count(), 1u);
}

TEST_F(RelayTest, AFreshTokenRefusedByTheGatewayWaitsAMinuteBeforeTheCloudIsAskedAgain) {
  const std::string key = relay_token(claims("acct", std::nullopt, kNowS + 3600));
  const std::string fresh = relay_token(claims("acct", kNowS, kNowS + 3600));
  const std::string later = relay_token(claims("acct", kNowS + 60, kNowS + 3660));
  cloud_answers(fresh);
  refuse(fresh);
  auto relay = transport(key);
  const std::string not_valid(kRelayTokenNotValid);
  // The key has no iat, so the renewal comes first and the gateway sees `fresh`. Its 401 does not
  // lead to another renewal, and the request fails.
  EXPECT_EQ(status_of(post(*relay)), not_valid);
  clock->advance(std::chrono::seconds(30));
  // This request never reaches the gateway: the list of bearers below holds `fresh` once. There is
  // one warning for the two failures.
  EXPECT_EQ(status_of(post(*relay)), not_valid);
  EXPECT_EQ(cloud.request_count(), 1u);
  EXPECT_EQ(warnings(), (std::vector<std::string>{
                            "knowledge layer: the AI gateway refused a new AI relay token; the cloud is asked "
                            "again in 60 s at the earliest"}));
  cloud_answers(later);
  // Brings the clock to exactly 60 s after the renewal, when the cloud may be asked again.
  clock->advance(std::chrono::seconds(30));
  EXPECT_EQ(status_of(post(*relay)), "200");
  EXPECT_EQ(gateway_bearers(), (std::vector<std::string>{"Bearer " + fresh, "Bearer " + later}));
  EXPECT_EQ(not_valid, "network: the AI relay token is not valid, and the cloud did not renew it");
}

TEST_F(RelayTest, ATokenOfAnotherAccountKeepsTheOldTokenAndNoRenewalIsTriedForAMinute) {
  const std::string key = relay_token(claims("acct-1", std::nullopt, kNowS + 3600));
  // The sub differs from the key's, so the answer is turned down though the token is otherwise
  // well formed.
  cloud_answers(relay_token(claims("acct-2", kNowS, kNowS + 3600)));
  auto relay = transport(key);
  EXPECT_EQ(status_of(post(*relay)), "200");
  // One second short of the minute. The old token has almost an hour left, so it goes on being
  // sent while renewal is paused.
  clock->advance(std::chrono::seconds(59));
  EXPECT_EQ(status_of(post(*relay)), "200");
  EXPECT_EQ(gateway_bearers(), (std::vector<std::string>{"Bearer " + key, "Bearer " + key}));
  EXPECT_EQ(cloud.request_count(), 1u);
  EXPECT_EQ(warnings(),
            (std::vector<std::string>{
                "knowledge layer: the AI relay token was not renewed (the cloud answered a token of another "
                "account); the cloud is asked again in 60 s at the earliest"}));
}

TEST_F(RelayTest, WithoutASessionTheRenewalFailsAndAnExpiredTokenIsNotSent) {
  session.reset();
  // This token still has 30 s on the clock, but less than the minute the relay asks for. With the
  // renewal failed it is held back, unlike the token with an hour left in the test before.
  const std::string key = relay_token(claims("acct", std::nullopt, kNowS + 30));
  auto relay = transport(key);
  EXPECT_EQ(status_of(post(*relay)), std::string(kRelayTokenNotValid));
  EXPECT_EQ(gateway.request_count(), 0u);
  // Without a session the renewal stops before any request to the cloud.
  EXPECT_EQ(cloud.request_count(), 0u);
  EXPECT_EQ(warnings(), (std::vector<std::string>{"knowledge layer: the AI relay token was not renewed (nobody is "
                                                  "signed in); the cloud is asked again in 60 s at the earliest"}));
}

// The settings are made once, at start, often before anyone signs in: they read the
// session at each renewal, never a copy taken when they were made.
TEST_F(RelayTest, SettingsMadeWhileSignedOutRenewWithTheSessionOfALaterSignIn) {
  auto secrets = std::make_shared<secrets::testing::MemorySecrets>();
  const AiRelaySettings signed_out = ai_relay_settings(cloud.url(""), secrets, pool, clock);
  // Has to come after the settings are made; that order is what this test is about.
  secrets->set_session("later-session");
  // The missing iat forces a renewal on the first request, which makes the session visible in the
  // cloud's request.
  const std::string key = relay_token(claims("acct", std::nullopt, kNowS + 3600));
  const std::string renewed = relay_token(claims("acct", kNowS, kNowS + 3600));
  cloud_answers(renewed);
  auto relay = relay_transport_for(gateway.url(""), key, signed_out);
  EXPECT_EQ(status_of(post(*relay)), "200");
  const auto requests = cloud.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(bearer_of(requests[0]), "Bearer later-session");
  EXPECT_EQ(gateway_bearers(), std::vector<std::string>{"Bearer " + renewed});
}

TEST_F(RelayTest, ARequestsOwnAuthorizationGoesOutAsTheRelaysBearerOnly) {
  const std::string key = relay_token(claims("acct", kNowS, kNowS + 3600));
  auto relay = transport(key);
  // The capital A matters: the caller's header must be found whatever its case. Were it left in,
  // bearer_of would return both values joined. The other header has to pass through.
  EXPECT_EQ(status_of(post(*relay, {{"Authorization", "Bearer mine"}, {"x-trace", "1"}})), "200");
  const auto requests = gateway.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(bearer_of(requests[0]), "Bearer " + key);
  bool traced = false;
  for (const auto& [name, value] : requests[0].headers) traced = traced || (name == "x-trace" && value == "1");
  EXPECT_TRUE(traced);
}

TEST_F(RelayTest, ARelayTokenWithoutRelaySettingsIsSentAsItIsWithAWarning) {
  const std::string key = relay_token(claims("acct", std::nullopt, kNowS + 3600));
  // Without settings the token is handled like a plain key: the missing iat, which elsewhere
  // forces a renewal, has no effect, and the caller supplies the header.
  auto plain = relay_transport_for(gateway.url(""), key, std::nullopt);
  EXPECT_EQ(status_of(post(*plain, {{"authorization", "Bearer " + key}})), "200");
  EXPECT_EQ(gateway_bearers(), (std::vector<std::string>{"Bearer " + key}));
  EXPECT_EQ(warnings(), (std::vector<std::string>{"knowledge layer: this process has no cloud address, so the AI relay "
                                                  "token is not renewed; model calls fail after it expires"}));
}

}  // namespace
}  // namespace zelto::kl
