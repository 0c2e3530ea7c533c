// The stored provider × the environment → the client, its settings and its transport.

#include "app/src/kl/ai_provider.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/src/kl/tests/support/kl_test_support.hpp"
#include "app/src/net/tests/support/task_runner.hpp"
#include "connectors/runner/platform/tests/support/fake_http_server.hpp"
#include "kl/ai/openai.hpp"
#include "kl/core/tests/support/log_capture.hpp"
#include "kl/js/json.hpp"

namespace zelto::kl {
namespace {

namespace ai = ovik_kl::ai;
using P = StoredAiProvider;
using zelto::testing::FakeHttpServer;
using zelto::testing::ScopedEnv;

// Every variable of the choice unset unless a test sets it.
struct CleanAiEnv {
  // A test that wants one of these set declares its own ScopedEnv after this object, so that its
  // value is set last and its guard is destroyed first.
  ScopedEnv host{"AI_HOST", std::nullopt};
  ScopedEnv model{"AI_MODEL", std::nullopt};
  ScopedEnv temperature{"AI_TEMPERATURE", std::nullopt};
  ScopedEnv concurrency{"AI_CONCURRENCY", std::nullopt};
};

TEST(AiProvider, TheStoredRecordIsReadFromTheCountedMetaValues) {
  struct Case {
    secrets::SecretMeta meta;
    P expected;
  };
  // Provider and endpoint are trimmed (" anthropic\n" still matches), a blank endpoint counts as
  // missing, and provider names are case-sensitive, so "Company" is Unsupported. Of the
  // thinking_off texts here, "reasoning_effort" gives true and "template" false. Bedrock reads as
  // Anthropic once endpoint and model are both there. A company record ignores the stored model
  // "other" and takes "zelto-read". An Unsupported result keeps the provider text for the log.
  const std::vector<Case> cases = {
      {{{"provider", "openai_compatible"},
        {"endpoint", "localhost:11434"},
        {"model", "qwen"},
        {"thinking_off", "reasoning_effort"}},
       {P::OpenAiCompatible{"localhost:11434", "qwen", true}}},
      {{{"provider", "openai_compatible"},
        {"endpoint", "localhost:11434"},
        {"model", "qwen"},
        {"thinking_off", "template"}},
       {P::OpenAiCompatible{"localhost:11434", "qwen", false}}},
      {{{"provider", "openai_compatible"}, {"endpoint", " \t"}, {"model", "qwen"}},
       {P::Unsupported{"openai_compatible"}}},
      {{{"provider", " anthropic\n"}, {"endpoint", " https://api.anthropic.com "}, {"model", "claude"}},
       {P::Anthropic{"https://api.anthropic.com", "claude"}}},
      {{{"provider", "bedrock"}, {"endpoint", "https://bedrock.example"}, {"model", "claude"}},
       {P::Anthropic{"https://bedrock.example", "claude"}}},
      {{{"provider", "bedrock"}, {"endpoint", "https://bedrock.example"}}, {P::Unsupported{"bedrock"}}},
      {{{"provider", "company"}, {"endpoint", "gw.example"}, {"model", "other"}},
       {P::Company{"gw.example", "zelto-read"}}},
      {{{"provider", "company"}}, {P::Unsupported{"company"}}},
      {{{"provider", "Company"}, {"endpoint", "gw.example"}}, {P::Unsupported{"Company"}}},
      {{{"endpoint", "gw.example"}, {"model", "m"}}, {P::Unsupported{""}}},
  };
  for (const Case& c : cases) EXPECT_EQ(parse_stored_ai_provider(c.meta), c.expected);
}

TEST(AiProvider, AiHostMakesAnyRecordTheCompanyRelayAndAiModelReplacesTheModel) {
  struct Case {
    P record;
    std::optional<std::string_view> host;
    std::optional<std::string_view> model;
    P expected;
  };
  const P anthropic{P::Anthropic{"https://api.anthropic.com", "claude"}};
  const P company{P::Company{"gw.example", "zelto-read"}};
  // A host that is not blank wins over any variant, even Unsupported, and the old model does not
  // carry over: "claude" becomes "zelto-read" unless AI_MODEL names another. A blank host changes
  // nothing. A model alone is trimmed and replaces the record's model, leaving endpoint and
  // thinking flag as they were; Unsupported stays as it is.
  const std::vector<Case> cases = {
      {anthropic, " gw.local:8080 ", std::nullopt, {P::Company{"gw.local:8080", "zelto-read"}}},
      {anthropic, "gw.local", "big", {P::Company{"gw.local", "big"}}},
      {{P::Unsupported{"bedrock"}}, "gw.local", std::nullopt, {P::Company{"gw.local", "zelto-read"}}},
      {anthropic, "   ", std::nullopt, anthropic},
      {company, std::nullopt, " zelto-think ", {P::Company{"gw.example", "zelto-think"}}},
      {{P::OpenAiCompatible{"localhost", "a", true}}, "", "b", {P::OpenAiCompatible{"localhost", "b", true}}},
      {{P::Unsupported{"x"}}, std::nullopt, "b", {P::Unsupported{"x"}}},
      {company, std::nullopt, std::nullopt, company},
  };
  for (const Case& c : cases) EXPECT_EQ(apply_ai_env_overrides(c.record, c.host, c.model), c.expected);

  CleanAiEnv env;
  // Has to come after env, whose construction unsets AI_HOST. The blank value then reaches the
  // function through the process environment and must count as unset, as it did in the table.
  ScopedEnv host("AI_HOST", "   ");
  EXPECT_EQ(read_ai_env_overrides(anthropic), anthropic);
}

TEST(AiProvider, ConcurrencyCountsOnlyASignedWholeNumberFromOneToThirtyTwo) {
  // A leading plus and surrounding spaces are accepted, and both bounds are included. Numbers
  // outside 1 to 32 give nullopt instead of being clamped, so the caller can fall back to the
  // variant's default. The longest text is 2^64, one more than std::uint64_t holds; it must be
  // refused, not wrapped or cut down.
  const std::vector<std::pair<std::optional<std::string_view>, std::optional<std::uint64_t>>> cases = {
      {"+12", 12},
      {" 16 ", 16},
      {"1", 1},
      {"32", 32},
      {"0", std::nullopt},
      {"33", std::nullopt},
      {"-3", std::nullopt},
      {"+", std::nullopt},
      {"x", std::nullopt},
      {"", std::nullopt},
      {"1e1", std::nullopt},
      {"18446744073709551616", std::nullopt},
      {std::nullopt, std::nullopt},
  };
  for (const auto& [text, value] : cases) EXPECT_EQ(parse_ai_concurrency(text), value) << text.value_or("(unset)");
}

// One row of the settings table. The braces of `expected` list key, model, base URL, temperature,
// concurrency, user_server, thinking_off and default_max_tokens, in that order.
struct SettingsCase {
  P record;
  std::optional<std::string_view> temperature;
  std::optional<std::string_view> concurrency;
  ai::AiClientSettings expected;
};

// Compares field by field, so a field added to AiClientSettings goes unchecked until it is added
// here. Temperatures are compared exactly: "0.3" must parse to the same double as the literal 0.3.
bool same_settings(const ai::AiClientSettings& a, const ai::AiClientSettings& b) {
  return a.api_key == b.api_key && a.model == b.model && a.base_url == b.base_url && a.temperature == b.temperature &&
         a.concurrency == b.concurrency && a.user_server == b.user_server && a.thinking_off == b.thinking_off &&
         a.default_max_tokens == b.default_max_tokens;
}

TEST(AiProvider, SettingsFollowTheVariantAndTheEnvironmentTexts) {
  const P company{P::Company{"gw.example", "zelto-read"}};
  const P anthropic{P::Anthropic{"localhost:9000", "claude"}};
  // Concurrency defaults to 8, or 4 for an OpenAI-compatible server, and a refused text such as
  // "0", "33" or "-3" gives that default. Temperature defaults to 0.7, but Anthropic has 0.1 for
  // an unset or blank text and still 0.7 for a refused one such as "1.5". The key is dropped for
  // an OpenAI-compatible server on localhost or at a private network address, and kept for the
  // public https one.
  const std::vector<SettingsCase> cases = {
      {company, std::nullopt, std::nullopt, {"sk", "zelto-read", "gw.example", 0.7, 8, false, false, 0}},
      {company, "0.3", "+12", {"sk", "zelto-read", "gw.example", 0.3, 12, false, false, 0}},
      {company, "1.5", "0", {"sk", "zelto-read", "gw.example", 0.7, 8, false, false, 0}},
      {company, "0", "33", {"sk", "zelto-read", "gw.example", 0.7, 8, false, false, 0}},
      {{P::OpenAiCompatible{"localhost:11434", "qwen", true}},
       std::nullopt,
       std::nullopt,
       {"", "qwen", "localhost:11434", 0.7, 4, true, true, 0}},
      {{P::OpenAiCompatible{"192.168.1.20:8000", "qwen", false}},
       "0.3",
       " 16 ",
       {"", "qwen", "192.168.1.20:8000", 0.3, 16, true, false, 0}},
      {{P::OpenAiCompatible{"https://api.example.com", "gpt", false}},
       "x",
       "-3",
       {"sk", "gpt", "https://api.example.com", 0.7, 4, true, false, 0}},
      // An Anthropic endpoint keeps its key even on this computer.
      {anthropic, std::nullopt, std::nullopt, {"sk", "claude", "localhost:9000", 0.1, 8, false, false, 8192}},
      {anthropic, "  ", std::nullopt, {"sk", "claude", "localhost:9000", 0.1, 8, false, false, 8192}},
      {anthropic, "0.3", "2", {"sk", "claude", "localhost:9000", 0.3, 2, false, false, 8192}},
      {anthropic, "1.5", std::nullopt, {"sk", "claude", "localhost:9000", 0.7, 8, false, false, 8192}},
  };
  for (const SettingsCase& c : cases) {
    auto settings = ai_settings_for("sk", c.record, c.temperature, c.concurrency);
    // An empty result ends the test here, because the lines below dereference it.
    ASSERT_TRUE(settings.has_value());
    EXPECT_TRUE(same_settings(*settings, c.expected))
        << describe_ai_provider(c.record) << " temperature " << c.temperature.value_or("(unset)") << ": key '"
        << settings->api_key << "' " << settings->temperature << " " << settings->concurrency;
  }
  // Unsupported gives no settings even though a key is passed.
  EXPECT_FALSE(ai_settings_for("sk", {P::Unsupported{"x"}}, std::nullopt, std::nullopt).has_value());
}

TEST(AiProvider, TheClientIsNamedByItsVariantAndTheChoiceIsLogged) {
  // build_model_client has no parameter for the temperature; it takes it from AI_TEMPERATURE, as
  // the gateway test below shows. Without this guard the variables of the developer's own shell
  // could change the result.
  CleanAiEnv env;
  // Has to exist before the clients are built, since the choice is logged during the build.
  ovik_kl::testing::LogCapture log(kModelLogTarget);
  auto company = build_model_client("sk", {P::Company{"https://gw.example", "zelto-read"}}, std::nullopt);
  auto server = build_model_client("sk", {P::OpenAiCompatible{"localhost:11434", "qwen", false}}, std::nullopt);
  auto anthropic = build_model_client("sk", {P::Anthropic{"https://api.anthropic.com", "claude"}}, std::nullopt);
  auto bedrock = build_model_client("sk", {P::Unsupported{"bedrock"}}, std::nullopt);
  ASSERT_TRUE(company && server && anthropic);
  // The name follows from the record's variant, while the model is the record's own text, so
  // joining the two checks both at once.
  EXPECT_EQ(company->name() + " " + company->model(), "minimax zelto-read");
  EXPECT_EQ(server->name() + " " + server->model(), "openai qwen");
  EXPECT_EQ(anthropic->name() + " " + anthropic->model(), "anthropic claude");
  EXPECT_FALSE(anthropic->is_openai_compatible());
  // An unsupported record gives a null client, not an error; the last log line below is where the
  // reason shows.
  EXPECT_EQ(bedrock, nullptr);

  std::vector<std::string> lines;
  for (const auto& line : log.lines()) lines.push_back(line.text);
  // One line for each build, in call order, the failed one included. The full texts are compared,
  // so this also shows that the key is in none of them.
  EXPECT_EQ(lines, (std::vector<std::string>{
                       "knowledge layer: model zelto-read via the company relay https://gw.example",
                       "knowledge layer: model qwen via localhost:11434",
                       "knowledge layer: model claude via https://api.anthropic.com",
                       "knowledge layer: stored AI provider \"bedrock\" is no longer supported or its settings are "
                       "incomplete; running keyless",
                   }));
}

TEST(AiProvider, TheUnsupportedWarningQuotesTheProviderAsAnEscapedLiteral) {
  ovik_kl::testing::LogCapture log(kModelLogTarget);
  // The provider text holds a quote, a backslash and a line feed, three characters that would
  // garble a plainly quoted log line.
  EXPECT_EQ(build_model_client("sk", {P::Unsupported{"we\"ird\\\n"}}, std::nullopt), nullptr);
  ASSERT_EQ(log.lines().size(), 1u);
  EXPECT_EQ(log.lines()[0].text,
            "knowledge layer: stored AI provider \"we\\\"ird\\\\\\n\" is no longer supported or its settings are "
            "incomplete; running keyless");
}

// Runs one call to its end and returns "answered" or the error text, so that a failed comparison
// prints the reason. The body asks for model "x" and sets no temperature; what the server then
// receives shows what the client replaced or added.
std::string sent_text(const ai::ModelClient& client) {
  auto answer = zelto::testing::run_task(
      client.call(*ovik_kl::js::parse_json(R"({"model":"x","messages":[{"role":"user","content":"q"}]})")));
  return answer ? "answered" : answer.error();
}

TEST(AiProvider, AiHostSendsAStoredAnthropicChoiceToTheRelayAtThatHost) {
  FakeHttpServer gateway;
  // An empty choices list is enough for the call to count as answered; the checks below are about
  // the request.
  gateway.set_default_answer({.status = 200, .body = R"({"choices":[]})"});
  CleanAiEnv env;
  ScopedEnv host("AI_HOST", gateway.url(""));
  ScopedEnv temperature("AI_TEMPERATURE", "0.3");
  // The token must need no renewal: with iat 1 and exp 99999999999 its midpoint lies about 50
  // billion seconds in, and the clock below stands at 1,000,000 ms, which is second 1000. So the
  // key itself has to arrive at the gateway.
  const std::string key = testing::relay_token(R"({"scope":"ai-relay","sub":"acct","iat":1,"exp":99999999999})");
  // The stored Anthropic endpoint and model are both given up here; the client is built from the
  // Company record that comes back.
  const P record = read_ai_env_overrides({P::Anthropic{"https://api.anthropic.com", "claude"}});
  EXPECT_EQ(record, (P{P::Company{gateway.url(""), "zelto-read"}}));

  AiRelaySettings relay;
  relay.cloud_address = "https://gate.quenth.works";
  relay.clock = std::make_shared<testing::VirtualClock>(1'000'000);
  auto client = build_model_client(key, record, relay);
  ASSERT_TRUE(client);
  EXPECT_EQ(sent_text(*client), "answered");
  const auto requests = gateway.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].target, "/v1/chat/completions");
  // Collecting every authorization header, not just the first, makes the comparison fail if the
  // key was sent twice, once by the client and once by the relay transport.
  std::vector<std::string> bearers;
  for (const auto& [name, value] : requests[0].headers) {
    if (name == "authorization") bearers.push_back(value);
  }
  EXPECT_EQ(bearers, std::vector<std::string>{"Bearer " + key});
  auto body = ovik_kl::js::parse_json(requests[0].body);
  ASSERT_TRUE(body.has_value());
  // The "x" of sent_text's body has been replaced by the record's model, and the temperature comes
  // from AI_TEMPERATURE.
  EXPECT_EQ(body->as_object().at("model").as_string(), "zelto-read");
  EXPECT_EQ(body->as_object().at("temperature").as_double(), 0.3);
}

TEST(AiProvider, AServerOnThisComputerIsSentNoKey) {
  FakeHttpServer server;
  server.set_default_answer({.status = 200, .body = R"({"choices":[]})"});
  CleanAiEnv env;
  // A key is passed on purpose: it must be dropped because the server's address is local, not
  // because there was none.
  auto client = build_model_client("sk-secret", {P::OpenAiCompatible{server.url(""), "qwen", true}}, std::nullopt);
  ASSERT_TRUE(client);
  EXPECT_EQ(sent_text(*client), "answered");
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  for (const auto& [name, value] : requests[0].headers) EXPECT_NE(name, "authorization") << value;
  auto body = ovik_kl::js::parse_json(requests[0].body);
  ASSERT_TRUE(body.has_value());
  // The `true` in the record is thinking_off; on the wire it becomes a reasoning effort of "none".
  EXPECT_EQ(body->as_object().at("reasoning_effort").as_string(), "none");
  EXPECT_EQ(body->as_object().at("temperature").as_double(), 0.7);
}

}  // namespace
}  // namespace zelto::kl
