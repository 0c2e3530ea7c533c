#include "app/src/lib/gate_config.hpp"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "kl/core/tests/support/temp_dir.hpp"
#include "kl/js/compact_json.hpp"
#include "kl/js/json.hpp"

namespace zelto::lib {
namespace {

using ovik_kl::testing::TempDir;

// The environment of one case, without touching the process's.
EnvReader env_of(std::map<std::string, std::string> variables) {
  return [variables = std::move(variables)](const char* name) -> std::optional<std::string> {
    auto found = variables.find(name);
    if (found == variables.end()) return std::nullopt;
    return found->second;
  };
}

class GateConfig : public ::testing::Test {
 protected:
  void write_config(std::string_view text) { ovik_kl::testing::write_file(dir.file(kGateConfigFileName), text); }
  std::string shown(const std::optional<boost::json::value>& value) {
    return value ? ovik_kl::js::compact_json_text(*value) : std::string("<none>");
  }

  TempDir dir;
  ResourceFolder folder{dir.path()};
};

TEST(GateConfigBuiltIn, HoldsTheSixKeysInOrderWithTheProductionAddressAndSevenDays) {
  auto parsed = config_value_from_json(kBuiltInGateConfig, kCloudAuthUrlKey);
  ASSERT_TRUE(parsed.has_value());
  EXPECT_EQ(*parsed, boost::json::value(kProductionCloudAuthUrl));
  EXPECT_EQ(config_value_from_json(kBuiltInGateConfig, kIngestLookbackDaysKey), boost::json::value(7));
  auto whole = ovik_kl::js::parse_json_object(kBuiltInGateConfig);
  ASSERT_TRUE(whole.has_value());
  std::vector<std::string> keys;
  for (const auto& member : *whole) keys.emplace_back(member.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"CLOUD_AUTH_URL", "AUTH_AUDIENCE", "PUSH_TOPIC", "INGEST_LOOKBACK_DAYS",
                                            "TELLVANE_URL", "TELLVANE_PROJECT_KEY"}));
}

TEST(GateConfigFromJson, AnyTypeUnderTheKeyAndNoneForAnythingElse) {
  struct Case {
    std::string_view text;
    std::optional<boost::json::value> value;
  };
  const Case cases[] = {
      {R"({"K":5})", boost::json::value(5)},
      {R"({"K":{"a":[1]}})", boost::json::value({{"a", {1}}})},
      {R"({"K":null})", boost::json::value(nullptr)},
      {R"({"L":5})", std::nullopt},
      {R"(["K"])", std::nullopt},
      {R"({"K":5)", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(config_value_from_json(c.text, "K"), c.value) << c.text;
}

TEST_F(GateConfig, WithoutAFileOnlyTheGenericLookupFallsBackToTheBuiltInCopy) {
  EXPECT_EQ(cloud_auth_url(std::nullopt, folder), std::nullopt);
  EXPECT_EQ(push_topic(std::nullopt, folder), std::nullopt);
  EXPECT_EQ(gate_config_string(folder, kTellvaneUrlKey), std::string(ZELTO_TELEMETRY_URL));
  EXPECT_EQ(gate_config_string(std::nullopt, kTellvaneUrlKey), std::string(ZELTO_TELEMETRY_URL)) << "no folder";
  EXPECT_EQ(shown(gate_config_value(folder, kIngestLookbackDaysKey)), "7");
  // An override counts even when empty.
  EXPECT_EQ(cloud_auth_url(std::string(), folder), "");
  EXPECT_EQ(push_topic(std::string("projects/p/topics/t"), folder), "projects/p/topics/t");
}

TEST_F(GateConfig, AValueOfAnotherTypeHidesTheBuiltInOneAndAFileThatIsNotJsonIsNoFile) {
  write_config(R"({"TELLVANE_URL":5,"CLOUD_AUTH_URL":["https://c.test"]})");
  EXPECT_EQ(gate_config_string(folder, kTellvaneUrlKey), std::nullopt);
  EXPECT_EQ(shown(read_gate_config(folder, kTellvaneUrlKey)), "5");
  EXPECT_EQ(cloud_auth_url(std::nullopt, folder), std::nullopt);
  EXPECT_EQ(gate_config_string(folder, kTellvaneProjectKeyKey), std::string(ZELTO_TELEMETRY_PROJECT_KEY))
      << "a key the file lacks comes from the built-in copy";

  write_config(R"({"TELLVANE_URL":"https://t.test","PUSH_TOPIC":"projects/p/topics/t")");
  EXPECT_EQ(read_gate_config(folder, kTellvaneUrlKey), std::nullopt);
  EXPECT_EQ(gate_config_string(folder, kTellvaneUrlKey), std::string(ZELTO_TELEMETRY_URL));
  EXPECT_EQ(push_topic(std::nullopt, folder), std::nullopt);
}

TEST_F(GateConfig, EveryLookupReadsTheFileAgain) {
  write_config(R"({"CLOUD_AUTH_URL":"https://one.test","PUSH_TOPIC":"projects/a/topics/b"})");
  EXPECT_EQ(cloud_auth_url(std::nullopt, folder), "https://one.test");
  EXPECT_EQ(push_topic(std::nullopt, folder), "projects/a/topics/b");
  EXPECT_EQ(cloud_auth_url(std::string("https://override.test"), folder), "https://override.test");
  write_config(R"({"CLOUD_AUTH_URL":"https://two.test"})");
  EXPECT_EQ(cloud_auth_url(std::nullopt, folder), "https://two.test");
  EXPECT_EQ(push_topic(std::nullopt, folder), std::nullopt);
  std::filesystem::remove(dir.path() / kGateConfigFileName);
  EXPECT_EQ(cloud_auth_url(std::nullopt, folder), std::nullopt);
}

TEST(GateConfigEnv, TheCloudAddressOfTheEnvironmentCountsOnlyWhenNotEmpty) {
  EXPECT_EQ(cloud_auth_url_env(env_of({})), std::nullopt);
  EXPECT_EQ(cloud_auth_url_env(env_of({{"CLOUD_AUTH_URL", ""}})), std::nullopt);
  EXPECT_EQ(cloud_auth_url_env(env_of({{"CLOUD_AUTH_URL", "http://127.0.0.1:9"}})), "http://127.0.0.1:9");
  EXPECT_EQ(option_string_or(std::nullopt, "fallback"), "fallback");
  EXPECT_EQ(option_string_or(std::string(), "fallback"), "fallback");
  EXPECT_EQ(option_string_or(std::string(" "), "fallback"), " ");
}

TEST_F(GateConfig, TheSummaryTakesASetVariableAsTheOverrideEvenWhenEmpty) {
  write_config(R"({"CLOUD_AUTH_URL":"https://c.test","PUSH_TOPIC":"projects/p/topics/t"})");
  EXPECT_EQ(ovik_kl::js::compact_json_text(app_config_summary(folder, env_of({{"CLOUD_AUTH_URL", ""}}), 9)),
            R"({"cloudAuthUrl":"","pushTopic":"projects/p/topics/t","ingestLookbackDays":9})");
  EXPECT_EQ(ovik_kl::js::compact_json_text(app_config_summary(std::nullopt, env_of({{"PUSH_TOPIC", "x"}}), 7)),
            R"({"cloudAuthUrl":null,"pushTopic":"x","ingestLookbackDays":7})");
}

TEST(EnvText, AValueThatIsNotUtf8CountsAsUnset) {
  ASSERT_EQ(::setenv("ZELTO_ENV_TEXT_TEST", "caf\xc3\xa9", 1), 0);
  EXPECT_EQ(process_env()("ZELTO_ENV_TEXT_TEST"), "caf\xc3\xa9");
  ASSERT_EQ(::setenv("ZELTO_ENV_TEXT_TEST", "caf\xe9", 1), 0);
  EXPECT_EQ(env_text("ZELTO_ENV_TEXT_TEST"), std::nullopt);
  ASSERT_EQ(::unsetenv("ZELTO_ENV_TEXT_TEST"), 0);
  EXPECT_EQ(env_text("ZELTO_ENV_TEXT_TEST"), std::nullopt);
}

}  // namespace
}  // namespace zelto::lib
