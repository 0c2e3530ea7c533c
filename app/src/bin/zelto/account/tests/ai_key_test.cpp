// The AI key choice of the tool's open: the environment, a counting table of keychain
// entries, loopback servers as the model server, the cloud and the AI gateway.

#include "app/src/bin/zelto/account/ai_key.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <boost/json/object.hpp>

#include "app/src/bin/zelto/tests/support/captured_output.hpp"
#include "app/src/bin/zelto/tests/support/fake_secret_store.hpp"
#include "app/src/kl/tests/support/kl_test_support.hpp"
#include "app/src/net/tests/support/task_runner.hpp"
#include "connectors/runner/platform/tests/support/fake_http_server.hpp"
#include "kl/ai/model_client.hpp"
#include "kl/js/json.hpp"

namespace zelto::cli {
namespace {

using testing::CapturedOutput;
using testing::FakeSecretStore;
using zelto::testing::FakeHttpServer;
using zelto::testing::ScopedEnv;

// Compared as the complete error output, newline included, so any additional printed line fails a
// test. The case table below also appends it to a keychain failure, since both lines are then
// printed in that order.
constexpr std::string_view kNeedsHost =
    "knowledge layer: AI_API_KEY needs AI_HOST, or a stored AI service in the keychain\n";

// The provider, endpoint and model travel as metadata beside the JSON body, which holds only the
// kind and the token.
secrets::StoredSecret ai_secret(std::string token, secrets::SecretMeta meta) {
  return {std::move(meta), boost::json::object{{"kind", "bearer"}, {"token", std::move(token)}}};
}

// Collects every matching value instead of the first, so comparing with a one-element list also
// catches a header sent twice, and an empty list shows that none was sent. The match is exact, so
// it relies on header names recorded in lower case.
std::vector<std::string> authorizations(const zelto::testing::RecordedRequest& request) {
  std::vector<std::string> out;
  for (const auto& [name, value] : request.headers) {
    if (name == "authorization") out.push_back(value);
  }
  return out;
}

// Runs the call to its end and folds the outcome into one string, so a failed comparison with
// "answered" shows the client's error text.
std::string call_model(const ovik_kl::ai::ModelClient& client) {
  auto answer = zelto::testing::run_task(
      client.call(*ovik_kl::js::parse_json(R"({"model":"x","messages":[{"role":"user","content":"q"}]})")));
  return answer ? "answered" : answer.error();
}

// Clears the variables that could steer the choice, so the environment of the machine running the
// tests has no say. A test layers its own ScopedEnv on top; being a local, it is destroyed before
// these members.
class AiKeyTest : public ::testing::Test {
 protected:
  // Prints into the fixture's output, which gathers text over the whole test. Tests that check the
  // text of one call among several pass a local CapturedOutput instead.
  std::optional<ResolvedModel> resolve(bool keyless = false, bool production = false) {
    return resolve_ai_key(seams, keyless, production, output);
  }
  /// The signed-in account "a1" with a stored session and, when given, its AI secret.
  void sign_in(std::optional<secrets::StoredSecret> ai = std::nullopt) {
    fake->put_session("s3ss", {{"account", "a1"}, {"email", "a@x"}});
    // The entry is filed under the same account id the session carries, so the key can be found
    // only after "a1" has been learned.
    if (ai) fake->put("ai:a1", std::move(*ai));
  }

  ScopedEnv host{"AI_HOST", std::nullopt};
  ScopedEnv key{"AI_API_KEY", std::nullopt};
  ScopedEnv model{"AI_MODEL", std::nullopt};
  ScopedEnv temperature{"AI_TEMPERATURE", std::nullopt};
  ScopedEnv concurrency{"AI_CONCURRENCY", std::nullopt};
  ScopedEnv cloud_env{"CLOUD_AUTH_URL", std::nullopt};
  ScopedEnv bearer{"ZELTO_SESSION_BEARER", std::nullopt};
  std::shared_ptr<FakeSecretStore> fake = std::make_shared<FakeSecretStore>();
  // Must stay below `fake`: members are initialised in declaration order, and this one copies the
  // pointer. Replacing `fake` later does not change the store the seams hold.
  AiKeySeams seams{fake, std::make_shared<ovik_kl::engine::BlockingPool>(1)};
  CapturedOutput output;
};

TEST_F(AiKeyTest, KeylessReadsNothing) {
  // A key, a host and a stored service are all present, so an empty result can only come from the
  // keyless flag.
  ScopedEnv given("AI_API_KEY", "sk-env");
  ScopedEnv server("AI_HOST", "http://127.0.0.1:9");
  sign_in(ai_secret("sk-stored", {{"provider", "anthropic"}, {"endpoint", "https://api.anthropic.com"}, {"model", "c"}}));
  EXPECT_FALSE(resolve(true).has_value());
  EXPECT_EQ(fake->keychain_calls(), 0u);
  EXPECT_EQ(output.err_text(), "");
}

TEST_F(AiKeyTest, AnEmptyEnvironmentKeyLeavesTheKeychainsKeyUnderTheStoredSessionsAccount) {
  // The variable is present but empty, which has to count as not set; taken as a key, it would
  // hide the stored one.
  ScopedEnv given("AI_API_KEY", "");
  sign_in(ai_secret("sk-stored", {{"provider", "anthropic"}, {"endpoint", "https://api.anthropic.com"},
                                  {"model", "claude"}}));
  auto chosen = resolve();
  ASSERT_TRUE(chosen.has_value()) << output.err_text();
  EXPECT_EQ(chosen->description, "AI key from the keychain, model claude via https://api.anthropic.com");
  EXPECT_EQ(chosen->client->name(), "anthropic");
  // The account came from the stored session's attributes before the key was read.
  const auto calls = fake->calls();
  ASSERT_GE(calls.size(), 2u);
  // The session is looked up with no account, and the account in its attributes then keys the
  // second lookup. The size check above must stay fatal, because these lines index into the list.
  EXPECT_EQ(calls[0], (FakeSecretStore::Call{"session", std::nullopt}));
  EXPECT_EQ(calls[1], (FakeSecretStore::Call{"ai", "a1"}));
  EXPECT_EQ(output.err_text(), "");
}

TEST_F(AiKeyTest, AKeyWithoutAHostOrAStoredServiceIsRefusedAloud) {
  // An unset host and one of blanks only must give the same refusal. Nobody is signed in here, so
  // no stored service can supply the address instead.
  for (const std::optional<std::string>& blank : {std::optional<std::string>(), std::optional<std::string>("  \t")}) {
    ScopedEnv server("AI_HOST", blank);
    ScopedEnv given("AI_API_KEY", "sk-env");
    CapturedOutput printed;
    EXPECT_FALSE(resolve_ai_key(seams, false, false, printed).has_value());
    EXPECT_EQ(printed.err_text(), kNeedsHost);
  }
}

TEST_F(AiKeyTest, KeychainAndServiceProblemsArePrintedAndLeadToNoClient) {
  // An empty `env_key` leaves the variable unset, `failing` names the kind of entry whose read
  // fails, and `printed` is the whole expected error text.
  struct Case {
    std::string name;
    std::optional<std::string> env_key;
    std::optional<secrets::StoredSecret> stored;
    std::optional<std::string> failing;
    std::string printed;
  };
  // The same failing "ai" read gives different texts: without an environment key it costs the key
  // itself, with one it costs only the service, so the missing-host refusal follows. The last row
  // reads without trouble and fails on the provider's name.
  const std::vector<Case> cases = {
      {"the key cannot be read", std::nullopt, std::nullopt, "ai", "keychain: boom; no AI key\n"},
      {"the service cannot be read", "sk-env", std::nullopt, "ai",
       "keychain: boom; no stored AI service\n" + std::string(kNeedsHost)},
      {"the account cannot be learned", std::nullopt, std::nullopt, "session",
       "keychain: boom; no account for the AI key\n"},
      {"an unsupported service", std::nullopt, ai_secret("sk", {{"provider", "gemini"}, {"endpoint", "https://g"}}),
       std::nullopt, "knowledge layer: the stored AI provider \"gemini\" is no longer supported; choose one in the app\n"},
  };
  for (const auto& c : cases) {
    // A fresh store for each case keeps entries and planted failures from carrying over. The seams
    // own a separate pointer, so both have to be replaced.
    fake = std::make_shared<FakeSecretStore>();
    seams.secrets = fake;
    // With no AI secret this still stores the session, so the first two rows get past the account
    // and fail at the "ai" read.
    sign_in(c.stored);
    if (c.failing) fake->fail(*c.failing, "boom");
    ScopedEnv given("AI_API_KEY", c.env_key);
    CapturedOutput printed;
    EXPECT_FALSE(resolve_ai_key(seams, false, false, printed).has_value()) << c.name;
    EXPECT_EQ(printed.err_text(), c.printed) << c.name;
  }
}

TEST_F(AiKeyTest, WithoutAKeyOnlyAHostOnThisComputerGetsAClientAndItIsSentNoKey) {
  FakeHttpServer server;
  server.set_default_answer({.status = 200, .body = R"({"choices":[]})"});
  {
    ScopedEnv local("AI_HOST", server.url(""));
    auto chosen = resolve();
    ASSERT_TRUE(chosen.has_value());
    // AI_MODEL is cleared by the fixture, so the description shows the default model name.
    EXPECT_EQ(chosen->description,
              "no AI key (AI_HOST is on this computer), model zelto-read via the company relay " + server.url(""));
    EXPECT_EQ(call_model(*chosen->client), "answered");
    ASSERT_EQ(server.request_count(), 1u);
    EXPECT_TRUE(authorizations(server.requests()[0]).empty());
  }
  // In the first address "localhost" is only the user part before the "@"; the host is
  // example.invalid, so a check on the start of the text would be fooled. Having no key for a
  // remote host is no error, hence the empty output.
  for (const char* elsewhere : {"http://localhost@example.invalid", "https://models.example.invalid"}) {
    ScopedEnv remote("AI_HOST", elsewhere);
    CapturedOutput printed;
    EXPECT_FALSE(resolve_ai_key(seams, false, false, printed).has_value()) << elsewhere;
    EXPECT_EQ(printed.err_text(), "") << elsewhere;
  }
}

TEST_F(AiKeyTest, AKeyWithAHostGoesToThatServer) {
  FakeHttpServer server;
  server.set_default_answer({.status = 200, .body = R"({"choices":[]})"});
  ScopedEnv given("AI_API_KEY", "sk-env");
  // The blanks around the address must be trimmed: the description below shows the bare URL, and
  // the call has to reach the server.
  ScopedEnv local("AI_HOST", " " + server.url("") + " ");
  ScopedEnv named("AI_MODEL", "qwen");
  auto chosen = resolve();
  ASSERT_TRUE(chosen.has_value());
  EXPECT_EQ(chosen->description, "AI key from AI_API_KEY, model qwen via the company relay " + server.url(""));
  // A key and a host from the environment are enough, so the keychain must stay untouched.
  EXPECT_EQ(fake->keychain_calls(), 0u);
  EXPECT_EQ(call_model(*chosen->client), "answered");
  ASSERT_EQ(server.request_count(), 1u);
  EXPECT_EQ(authorizations(server.requests()[0]), std::vector<std::string>{"Bearer sk-env"});
}

TEST_F(AiKeyTest, TheAccountsAiServiceGoesThroughTheRelayWithTheToolsSession) {
  FakeHttpServer cloud;
  FakeHttpServer gateway;
  gateway.set_default_answer({.status = 200, .body = R"({"choices":[]})"});
  // Seconds since 1970, a moment in 2096, so neither token expires during the test. The value is
  // above 2147483647 and needs the 64-bit type.
  constexpr std::int64_t kFarFuture = 4'000'000'000;
  // The two tokens differ by "iat" alone, so the header seen by the gateway tells which one was
  // sent.
  const std::string stored = kl::testing::relay_token(
      R"({"scope":"ai-relay","sub":"a1","exp":)" + std::to_string(kFarFuture) + "}");
  const std::string renewed = kl::testing::relay_token(
      R"({"scope":"ai-relay","sub":"a1","iat":1700000000,"exp":)" + std::to_string(kFarFuture) + "}");
  ScopedEnv address("CLOUD_AUTH_URL", cloud.url(""));
  sign_in(ai_secret(stored, {{"provider", "company"}, {"endpoint", gateway.url("")}}));

  // The first pass has no session in the environment and must use the keychain's "s3ss"; the
  // second must prefer "envtok" over it.
  for (const std::optional<std::string>& session : {std::optional<std::string>(), std::optional<std::string>("envtok")}) {
    ScopedEnv given_session("ZELTO_SESSION_BEARER", session);
    // One answer is queued for each pass, to match the single renewal the pass expects.
    cloud.push_answer({.headers = {{"Content-Type", "application/json"}},
                       .body = R"({"relay_token":")" + renewed + R"("})"});
    // Both servers outlive the loop and keep counting, so each pass compares with the counts it
    // started from.
    const std::size_t cloud_before = cloud.request_count();
    const std::size_t gateway_before = gateway.request_count();
    auto chosen = resolve();
    ASSERT_TRUE(chosen.has_value()) << output.err_text();
    EXPECT_EQ(chosen->description, "AI key from the keychain, model zelto-read via the company relay " + gateway.url(""));
    // Choosing the key must not contact the cloud; the renewal waits for the first model call.
    EXPECT_EQ(cloud.request_count(), cloud_before);
    // A token without "iat" is renewed before its first use, with the tool's session.
    EXPECT_EQ(call_model(*chosen->client), "answered");
    const auto to_cloud = cloud.requests();
    ASSERT_EQ(to_cloud.size(), cloud_before + 1);
    EXPECT_EQ(to_cloud.back().target, "/me/ai-credential");
    EXPECT_EQ(authorizations(to_cloud.back()), std::vector<std::string>{"Bearer " + session.value_or("s3ss")});
    const auto to_gateway = gateway.requests();
    ASSERT_EQ(to_gateway.size(), gateway_before + 1);
    EXPECT_EQ(authorizations(to_gateway.back()), std::vector<std::string>{"Bearer " + renewed});
  }
}

TEST_F(AiKeyTest, TheResolverOfTheRunFitsTheOpenJob) {
  ToolRuntime runtime;
  AiKeyResolver resolver = ai_key_resolver(runtime);
  // Asking keyless keeps the resolver of a real runtime from looking for a key, so the test does
  // not depend on the keychain of the machine.
  EXPECT_FALSE(resolver(true, false, output).has_value());
  EXPECT_EQ(output.err_text(), "");
}

}  // namespace
}  // namespace zelto::cli
