/*
 * Pins how the look-back in days is chosen: a valid environment text wins, then the gate file's
 * value, then 7, and a refused value leaves a warning and passes the choice on. GateFolder owns a
 * temporary resource folder; a test first writes or removes its gate file, then asks for the
 * look-back, and the warnings gather in a vector the test holds. The chosen number is then
 * followed into the configuration summary. A last test ties the built-in cloud address to the
 * production host name.
 */
#include "app/src/kl/lookback_days.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "app/src/lib/gate_config.hpp"
#include "app/src/net/credential_rules.hpp"
#include "kl/core/tests/support/log_capture.hpp"
#include "kl/core/tests/support/temp_dir.hpp"
#include "kl/js/compact_json.hpp"

namespace zelto::kl {
namespace {

using ovik_kl::testing::TempDir;

// What the desktop program's look-back and configuration summary read: the resource
// folder's gate file (else the built-in copy) and the environment, through the rule.
struct GateFolder {
  // Must stay above folder: members are initialised in declaration order, and folder takes its
  // path from this one.
  TempDir dir;
  lib::ResourceFolder folder{dir.path()};

  void write(const std::optional<std::string>& text) {
    // Tests presence, not content: an empty string still writes an empty gate file. Removing a
    // file that is already absent is no error, so cases without a file may follow each other.
    if (text) {
      ovik_kl::testing::write_file(dir.file(lib::kGateConfigFileName), *text);
    } else {
      std::filesystem::remove(dir.path() / lib::kGateConfigFileName);
    }
  }

  std::uint32_t lookback(const std::optional<std::string>& environment, std::vector<std::string>& warnings) const {
    // One folder serves all the cases, so the value has to be looked up anew on each call. The
    // sink copies each sentence into a string because a view need not outlive the call.
    return configured_lookback_days(environment, lib::gate_config_value(folder, lib::kIngestLookbackDaysKey),
                                    [&warnings](std::string_view sentence) { warnings.emplace_back(sentence); });
  }
};

// The caller passes the quotes and escapes too, so a tab in the value is expected as a backslash
// and a t.
std::string env_warning(std::string_view quoted) {
  return "INGEST_LOOKBACK_DAYS env var " + std::string(quoted) + " is not an integer from 1 to 365; ignoring it";
}

// The value is JSON text: 400 and null stand bare, while a string keeps its quotes.
std::string file_warning(std::string_view value) {
  return "gate.config.json INGEST_LOOKBACK_DAYS " + std::string(value) +
         " is not an integer from 1 to 365; using the default 7";
}

TEST(ConfiguredLookbackDays, TheEnvironmentThenTheFileThenTheBuiltInSeven) {
  struct Case {
    std::optional<std::string> environment;
    std::optional<std::string> file;
    std::uint32_t days;
    std::vector<std::string> warnings;
  };
  // Spaces around a number and a leading plus are accepted. 14.0 is refused though 14 passes, and
  // its warning reads 14 without the fraction. A null in the file counts as a bad value and warns,
  // but a missing key or unreadable JSON gives 7 silently. When both sources are bad, the
  // environment's warning comes first.
  const std::vector<Case> cases{
      {" 30 ", R"({"INGEST_LOOKBACK_DAYS":9})", 30, {}},
      {"365", std::nullopt, 365, {}},
      {"+12", std::nullopt, 12, {}},
      {"0", R"({"INGEST_LOOKBACK_DAYS":9})", 9, {env_warning("\"0\"")}},
      {"366", std::nullopt, 7, {env_warning("\"366\"")}},
      {"3.5", R"({"INGEST_LOOKBACK_DAYS":9})", 9, {env_warning("\"3.5\"")}},
      {"x", R"({"INGEST_LOOKBACK_DAYS":9})", 9, {env_warning("\"x\"")}},
      {"+", R"({"INGEST_LOOKBACK_DAYS":9})", 9, {env_warning("\"+\"")}},
      {"-5", std::nullopt, 7, {env_warning("\"-5\"")}},
      {"99999999999999999999999", std::nullopt, 7, {env_warning("\"99999999999999999999999\"")}},
      {"a\tb", std::nullopt, 7, {env_warning("\"a\\tb\"")}},
      {std::nullopt, R"({"INGEST_LOOKBACK_DAYS":"14"})", 14, {}},
      {std::nullopt, R"({"INGEST_LOOKBACK_DAYS":" 14 "})", 14, {}},
      {std::nullopt, R"({"INGEST_LOOKBACK_DAYS":14})", 14, {}},
      {std::nullopt, R"({"INGEST_LOOKBACK_DAYS":14.0})", 7, {file_warning("14")}},
      {std::nullopt, R"({"INGEST_LOOKBACK_DAYS":400})", 7, {file_warning("400")}},
      {std::nullopt, R"({"INGEST_LOOKBACK_DAYS":-3})", 7, {file_warning("-3")}},
      {std::nullopt, R"({"INGEST_LOOKBACK_DAYS":"x"})", 7, {file_warning("\"x\"")}},
      {std::nullopt, R"({"INGEST_LOOKBACK_DAYS":null})", 7, {file_warning("null")}},
      {std::nullopt, R"({"INGEST_LOOKBACK_DAYS":[1]})", 7, {file_warning("[1]")}},
      {"0", R"({"INGEST_LOOKBACK_DAYS":400})", 7, {env_warning("\"0\""), file_warning("400")}},
      {std::nullopt, R"({"OTHER":1})", 7, {}},
      {std::nullopt, "not json", 7, {}},
      {std::nullopt, std::nullopt, 7, {}},
  };
  GateFolder gate;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.environment.value_or("<unset>") + " / " + c.file.value_or("<no file>"));
    gate.write(c.file);
    std::vector<std::string> warnings;
    EXPECT_EQ(gate.lookback(c.environment, warnings), c.days);
    EXPECT_EQ(warnings, c.warnings);
  }
}

TEST(ConfiguredLookbackDays, WithoutAValueThereIsNoWarningAndTheDefaultSinkLogsAWarning) {
  std::vector<std::string> warnings;
  EXPECT_EQ(configured_lookback_days(std::nullopt, std::nullopt,
                                     [&warnings](std::string_view sentence) { warnings.emplace_back(sentence); }),
            7u);
  EXPECT_TRUE(warnings.empty());

  ovik_kl::testing::LogCapture log(kLookbackLogTarget);
  // No sink is passed here, so the sentences go to the log; the capture must already exist.
  EXPECT_EQ(configured_lookback_days(std::string("0"), boost::json::value(400)), 7u);
  const auto lines = log.lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].level, spdlog::level::warn);
  EXPECT_EQ(lines[0].text, env_warning("\"0\""));
  EXPECT_EQ(lines[1].text, file_warning("400"));
}

TEST(AppConfigSummary, TheFilesTextsAndTheLookBackInTheirOrder) {
  GateFolder gate;
  gate.write(R"({"CLOUD_AUTH_URL":"https://c.test","PUSH_TOPIC":5,"INGEST_LOOKBACK_DAYS":14})");
  // Answers every name with nothing, so the machine's own environment cannot alter the result.
  const lib::EnvReader no_env = [](const char*) -> std::optional<std::string> { return std::nullopt; };
  std::vector<std::string> warnings;
  const std::uint32_t days = gate.lookback(no_env(kLookbackDaysVariable.data()), warnings);
  // PUSH_TOPIC holds a number where a text is wanted, so it is written as null rather than left
  // out or turned into "5".
  EXPECT_EQ(ovik_kl::js::compact_json_text(lib::app_config_summary(gate.folder, no_env, days)),
            R"({"cloudAuthUrl":"https://c.test","pushTopic":null,"ingestLookbackDays":14})");
  EXPECT_TRUE(warnings.empty());
}

TEST(GateConfigProduction, TheBuiltInCloudAddressIsTheOneProductionHostOverHttps) {
  const std::string built_in(lib::kProductionCloudAuthUrl);
  EXPECT_EQ(lib::gate_config_string(std::nullopt, lib::kCloudAuthUrlKey), built_in);
  if (built_in.empty()) {
    EXPECT_EQ(net::kProductionCloudHost, "") << "a build that names no cloud names no host";
  } else {
    // Whole strings are compared, so a path or trailing slash added to the address alone fails.
    EXPECT_EQ(built_in, "https://" + std::string(net::kProductionCloudHost));
  }
}

}  // namespace
}  // namespace zelto::kl
