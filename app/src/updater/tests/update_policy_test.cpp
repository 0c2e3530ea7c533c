/*
 * Checks how versions are parsed and ordered, how an update manifest leads to a decision, and how
 * the resulting policy is kept on disk. Manifest text is read into facts, which go either to
 * decide_update or, through policy_from_manifest and apply_manifest_policy, into a Policy handed
 * to a save function. The file tests then take a Policy through save_policy and read_policy in a
 * temporary folder. Bad optional values are meant to cost a warning rather than an error, so many
 * tests open a LogCapture first and compare the exact log lines.
 */
#include "app/src/updater/update_policy.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include "kl/core/fsl/file_ops.hpp"
#include "kl/core/tests/support/forwarding_ops.hpp"
#include "kl/core/tests/support/log_capture.hpp"
#include "kl/core/tests/support/temp_dir.hpp"

namespace zelto::updater {
namespace {

using ovik_kl::testing::LogCapture;
using ovik_kl::testing::read_file;
using ovik_kl::testing::TempDir;
using ovik_kl::testing::write_file;

// A text that does not parse is recorded as a failure and gives a default Version, so the test
// goes on to its other checks instead of dereferencing nothing.
Version ver(std::string_view text) {
  auto parsed = parse_version_text(text);
  EXPECT_TRUE(parsed) << text;
  return parsed.value_or(Version{});
}

std::vector<std::string> policy_log_texts(LogCapture& capture) {
  std::vector<std::string> lines;
  for (const auto& line : capture.lines()) lines.push_back(line.text);
  return lines;
}

// Works as ver() does: a body that does not read fails the test but still yields empty facts,
// which keeps member access on the result valid.
ManifestFacts facts_of(std::string_view body) {
  auto read = read_manifest_facts(body);
  EXPECT_TRUE(read) << body;
  return read.value_or(ManifestFacts{});
}

// ---- Versions ----

TEST(VersionText, LowerCaseLeadingVsAreDroppedAndAnythingIncompleteIsNoVersion) {
  EXPECT_EQ(parse_version_text("v2.0.0"), (Version{2, 0, 0, "", ""}));
  EXPECT_EQ(parse_version_text("vv2.0.0"), (Version{2, 0, 0, "", ""}));
  // Build metadata may have leading zeros, as in build.07, while a numeric pre-release part may
  // not, which is why 2.0.0-01 is among the refused texts below.
  EXPECT_EQ(parse_version_text("1.2.3-beta.1+build.07"), (Version{1, 2, 3, "beta.1", "build.07"}));
  // Writing a version back drops the leading v and keeps the rest as it was, including the zero in
  // 07.
  EXPECT_EQ(ver("v1.2.3-beta.1+build.07").text(), "1.2.3-beta.1+build.07");
  for (std::string_view bad : {"2.0", "", "V2.0.0", "v", "2.0.0.0", "02.0.0", "2.0.0-01", "2.0.0-", "2.0.0+",
                               "2.0.0-a..b", " 2.0.0", "2.0.0 ", "2.0.0-a_b"}) {
    EXPECT_FALSE(parse_version_text(bad)) << bad;
  }
}

TEST(VersionOrder, SemverPrecedenceThenBuildMetadata) {
  // Ascending; every earlier one is below every later one.
  const std::vector<std::string_view> ascending = {
      "1.0.0-alpha", "1.0.0-alpha.1", "1.0.0-alpha.beta", "1.0.0-beta", "1.0.0-beta.2", "1.0.0-beta.11",
      "1.0.0-rc.1",  "1.0.0",         "1.0.0+2",          "1.0.0+10",   "1.0.0+a",      "1.0.1",
      "1.2.0",       "1.10.0",        "2.0.0"};
  // Compares each of the 15 versions with each one, itself included, so both directions of < and
  // == are covered. Numeric parts compare as numbers, beta.2 below beta.11 and 1.2.0 below 1.10.0.
  // SemVer gives build metadata no rank, but here it breaks ties: 1.0.0 is below 1.0.0+2, and +10
  // is below +a.
  for (std::size_t i = 0; i < ascending.size(); ++i) {
    for (std::size_t j = 0; j < ascending.size(); ++j) {
      const Version a = ver(ascending[i]);
      const Version b = ver(ascending[j]);
      EXPECT_EQ(a < b, i < j) << ascending[i] << " vs " << ascending[j];
      EXPECT_EQ(a == b, i == j) << ascending[i] << " vs " << ascending[j];
    }
  }
  // Equal precedence and equal build by value, written differently: still two versions.
  EXPECT_NE(ver("1.0.0+01"), ver("1.0.0+1"));
  // The ordering must agree with ==. Were it to call these two equal, sorted containers would
  // merge versions that == keeps apart. Which of them is the greater is left open.
  EXPECT_NE(ver("1.0.0+01") <=> ver("1.0.0+1"), std::strong_ordering::equal);
}

// ---- The manifest and the decision ----

TEST(ManifestDecision, Table) {
  struct Case {
    std::string_view running;
    std::string_view manifest;
    UpdateDecision expected;
  };
  // Required needs a running version below the minimum: 1.0.0 against 1.1.0 is required, while
  // 1.1.0 against 1.1.0 gets a plain offer. Running 1.0.0+7 with 1.0.0 in the manifest gives
  // nothing, since that would be a step down. A null minimum counts as none.
  const std::vector<Case> cases = {
      {"1.0.0-beta.2", R"({"version":"1.0.0"})", {UpdateDecision::Offer{ver("1.0.0")}}},
      {"1.0.0", R"({"version":"1.0.0+7"})", {UpdateDecision::Offer{ver("1.0.0+7")}}},
      {"1.0.0+7", R"({"version":"1.0.0"})", {UpdateDecision::Nothing{}}},
      {"1.0.0", R"({"version":"v1.0.0"})", {UpdateDecision::Nothing{}}},
      {"1.0.0", R"({"version":"1.1.0","min_version":"1.1.0"})", {UpdateDecision::Required{ver("1.1.0")}}},
      {"1.1.0", R"({"version":"1.2.0","min_version":"1.1.0"})", {UpdateDecision::Offer{ver("1.2.0")}}},
      {"1.0.0", R"({"version":"1.1.0","min_version":null,"platforms":{}})", {UpdateDecision::Offer{ver("1.1.0")}}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(decide_update(ver(c.running), facts_of(c.manifest)), c.expected) << c.running << " " << c.manifest;
  }
}

TEST(ManifestDecision, AMinimumAboveTheVersionIsWarnedAboutEachTimeItIsUsed) {
  LogCapture capture("app_lib::updater::decide");
  // A minimum of 1.2.0 could not be met by installing 1.1.0, so it is left out and the update is
  // offered, not required.
  const ManifestFacts read = facts_of(R"({"version":"1.1.0","min_version":"1.2.0"})");
  EXPECT_EQ(decide_update(ver("1.0.0"), read), (UpdateDecision{UpdateDecision::Offer{ver("1.1.0")}}));
  const Policy policy = policy_from_manifest({}, ver("1.0.0"), read);
  EXPECT_FALSE(policy.min_version);
  const std::string line = "update manifest: min_version 1.2.0 is above version 1.1.0; it is ignored";
  // The capture opened before the manifest was read, so this exact list also shows that reading,
  // deciding and building the policy log two lines between them and no more.
  EXPECT_EQ(policy_log_texts(capture), (std::vector<std::string>{line, line}));
}

TEST(ManifestFacts, BadIntervalsAreRefusedByTheirTextAndThePolicyStores360) {
  struct Case {
    std::string_view value;
    std::optional<std::uint32_t> taken;
  };
  // Both limits, 5 and 1440, are accepted. 60.0 and 6e1 equal 60 but are written as floats, so the
  // way the number is written decides, not its value. The last one does not fit in 32 bits and
  // must not be cut down to a number that does.
  const std::vector<Case> cases = {{"5", 5},        {"1440", 1440},      {"4", {}},      {"1441", {}},
                                   {"60.0", {}},    {"6e1", {}},         {"\"60\"", {}}, {"-60", {}},
                                   {"null", {}},    {"18446744073709551615", {}}};
  for (const Case& c : cases) {
    // A new capture for each case keeps one case's warning out of the next one's list.
    LogCapture capture("app_lib::updater::decide");
    const std::string body = std::string(R"({"version":"1.0.0","check_interval_minutes":)") + std::string(c.value) + "}";
    const ManifestFacts read = facts_of(body);
    EXPECT_EQ(read.check_interval_minutes, c.taken) << c.value;
    // The facts stay empty for a refused value; 360 comes in when the policy is built from them.
    EXPECT_EQ(policy_from_manifest({}, ver("1.0.0"), read).check_interval_minutes, c.taken.value_or(360)) << c.value;
    std::vector<std::string> expected;
    // A null interval is treated like an absent one: it still leads to 360, but without a warning.
    if (!c.taken && c.value != "null") {
      // The value as JSON text: a string keeps its quotes; a float is written as one.
      const std::string shown = c.value == "6e1" ? "60.0" : std::string(c.value);
      expected.push_back("update manifest: check_interval_minutes " + shown +
                         " is not a whole number from 5 to 1440; using 360");
    }
    EXPECT_EQ(policy_log_texts(capture), expected) << c.value;
  }
}

TEST(ManifestFacts, BadMinimumsAreDroppedWithAWarningAndBadManifestsFail) {
  LogCapture capture("app_lib::updater::decide");
  EXPECT_FALSE(facts_of(R"({"version":"1.0.0","min_version":7})").min_version);
  EXPECT_FALSE(facts_of(R"({"version":"1.0.0","min_version":"1.0"})").min_version);
  EXPECT_FALSE(facts_of(R"({"version":"1.0.0","min_version":{"a":1}})").min_version);
  EXPECT_EQ(policy_log_texts(capture), (std::vector<std::string>{
                                "update manifest: min_version 7 is no version; it is ignored",
                                "update manifest: min_version \"1.0\" is no version; it is ignored",
                                "update manifest: min_version {\"a\":1} is no version; it is ignored",
                            }));

  // rfind with position 0 tests for a prefix. The parser's own words after it are left open, so a
  // change in its wording does not break the test.
  EXPECT_EQ(read_manifest_facts("not json").error().rfind("the manifest is no JSON: ", 0), 0u);
  EXPECT_EQ(read_manifest_facts(R"({"version":"1.0.0"} x)").error(), "the manifest is no JSON: trailing characters");
  // One message covers a missing version, one of the wrong type, an incomplete one and a manifest
  // that is no object at all.
  for (std::string_view body : {R"({})", R"({"version":2})", R"({"version":"2.0"})", R"([])", R"("1.0.0")"}) {
    EXPECT_EQ(read_manifest_facts(body).error(), "the manifest names no version") << body;
  }
}

TEST(PolicyAtStart, HeldAndRequiredOnlyApplyAboveTheRunningVersion) {
  // The fields are, in order, the minimum version, the check interval and the held update.
  // Versions are kept as text and parsed when used, which is why "1.5" and "two" further down
  // simply do not apply.
  const Policy policy{"2.0.0", 60, HeldUpdate{"1.5.0", "disk full"}};
  EXPECT_EQ(held_still_applies(policy, ver("1.4.0")), (HeldVersion{ver("1.5.0"), "disk full"}));
  // A hold ends once the running version reaches the held one, so 1.5.0 itself no longer counts.
  // The minimum below follows the same rule: 1.9.9 still has to update, 2.0.0 does not.
  EXPECT_FALSE(held_still_applies(policy, ver("1.5.0")));
  EXPECT_FALSE(held_still_applies(policy, ver("1.6.0")));
  EXPECT_FALSE(held_still_applies(Policy{{}, {}, HeldUpdate{"1.5", "x"}}, ver("1.0.0")));
  EXPECT_EQ(required_min_version(policy, ver("1.9.9")), ver("2.0.0"));
  EXPECT_FALSE(required_min_version(policy, ver("2.0.0")));
  EXPECT_FALSE(required_min_version(Policy{"two", {}, {}}, ver("1.0.0")));

  EXPECT_EQ(check_interval_or_default(Policy{{}, 60, {}}), 60u);
  // The range is applied here at use, because read_policy takes whatever whole number fits in 32
  // bits. Both 2 and 5000 lie outside 5 to 1440 and fall back to 360.
  for (std::optional<std::uint32_t> bad : {std::optional<std::uint32_t>{}, std::optional<std::uint32_t>{2},
                                           std::optional<std::uint32_t>{5000}}) {
    EXPECT_EQ(check_interval_or_default(Policy{{}, bad, {}}), 360u);
  }
}

// ---- Changing the policy ----

TEST(PolicyChange, TheSamePolicyTwiceSavesOnceAndTheHeldEntryTravelsWithIt) {
  std::vector<Policy> saved;
  // Each call appends a copy, so the list records how often the policy was saved and what it held
  // each time.
  const SavePolicyFn save = [&](const Policy& p) { saved.push_back(p); };
  Policy current;
  std::optional<HeldVersion> held;

  const ManifestFacts read = facts_of(R"({"version":"2.0.0","min_version":"2.0.0","check_interval_minutes":60})");
  // The first call changes the empty policy and saves it. The second arrives at the same policy
  // and must not save again, or each check for updates would rewrite the file.
  apply_manifest_policy(current, ver("1.0.0"), read, save);
  apply_manifest_policy(current, ver("1.0.0"), read, save);
  EXPECT_EQ(saved, (std::vector<Policy>{Policy{"2.0.0", 60, {}}}));

  // Changes the hold in two places: the parsed version in held and its text inside current, which
  // is the one that gets saved.
  set_held(current, held, HeldVersion{ver("2.0.0"), "disk full"}, save);
  set_held(current, held, HeldVersion{ver("2.0.0"), "disk full"}, save);
  EXPECT_EQ(held, (HeldVersion{ver("2.0.0"), "disk full"}));
  // A new manifest keeps the hold.
  apply_manifest_policy(current, ver("1.0.0"), facts_of(R"({"version":"2.0.0"})"), save);
  set_held(current, held, std::nullopt, save);
  EXPECT_FALSE(held);
  // Six calls give four saves, since each repeat is silent. The third entry comes from the
  // manifest that names just a version: the minimum goes away, the interval becomes 360 and the
  // hold stays.
  EXPECT_EQ(saved, (std::vector<Policy>{Policy{"2.0.0", 60, {}},
                                        Policy{"2.0.0", 60, HeldUpdate{"2.0.0", "disk full"}},
                                        Policy{{}, 360, HeldUpdate{"2.0.0", "disk full"}},
                                        Policy{{}, 360, {}}}));
  EXPECT_EQ(current, (Policy{{}, 360, {}}));
}

// ---- The file ----

class PolicyFile : public ::testing::Test {
 protected:
  // Two folders deep, and the fixture creates neither, so a save has to make them itself.
  std::string path() const { return dir.file("data/app/update-policy.json"); }
  TempDir dir;
  std::shared_ptr<ovik_kl::core::fsl::FileOps> ops = ovik_kl::core::fsl::posix_file_ops();
};

TEST_F(PolicyFile, IsWrittenAsThePrettyTextWithNoFinalNewlineInPrivateFolders) {
  ::umask(022);
  // save_policy returns an error code that is false on success, hence ASSERT_FALSE.
  ASSERT_FALSE(save_policy(*ops, path(), Policy{"2.0.0", 60, {}}));
  EXPECT_EQ(read_file(path()), "{\n  \"min_version\": \"2.0.0\",\n  \"check_interval_minutes\": 60\n}");
  for (const char* folder : {"data", "data/app"}) {
    struct stat info {};
    ASSERT_EQ(::stat(dir.file(folder).c_str(), &info), 0);
    // Under the umask of 022, folders made with the usual mode 0777 would end up as 0755. Finding
    // 0700 shows that they were created private on purpose, the outer one included.
    EXPECT_EQ(info.st_mode & 0777, 0700u) << folder;
  }
  ASSERT_FALSE(save_policy(*ops, path(), Policy{}));
  // Empty fields are left out rather than written as null, so an empty policy is just a pair of
  // braces.
  EXPECT_EQ(read_file(path()), "{}");

  const Policy full{"2.0.0", 60, HeldUpdate{"1.5.0", "the \"disk\" is full"}};
  ASSERT_FALSE(save_policy(*ops, path(), full));
  EXPECT_EQ(read_file(path()),
            "{\n  \"min_version\": \"2.0.0\",\n  \"check_interval_minutes\": 60,\n  \"held\": {\n    \"version\": "
            "\"1.5.0\",\n    \"reason\": \"the \\\"disk\\\" is full\"\n  }\n}");
  // The quotes inside the reason are escaped on writing and must come back as they were.
  EXPECT_EQ(read_policy(*ops, path()), full);
  EXPECT_FALSE(std::filesystem::exists(dir.file("data/app/update-policy.json.tmp")));
}

TEST_F(PolicyFile, AMissingFileIsSilentAndAnUnreadableOneIsWarnedAboutAsAWhole) {
  LogCapture capture("app_lib::updater::policy");
  EXPECT_EQ(read_policy(*ops, path()), Policy{});
  EXPECT_TRUE(capture.lines().empty());

  std::filesystem::create_directories(dir.file("data/app"));
  write_file(path(), " {} \n");
  EXPECT_EQ(read_policy(*ops, path()), Policy{});
  // Null means the same as an absent field, and unknown fields are skipped, so neither makes the
  // file unreadable.
  write_file(path(), R"({"min_version":null,"check_interval_minutes":null,"held":null,"other":[1]})");
  EXPECT_EQ(read_policy(*ops, path()), Policy{});
  // Reading checks types, not meaning: the largest 32-bit number and a held version of "x" both
  // come through. check_interval_or_default and held_still_applies sort them out later.
  write_file(path(), R"({"check_interval_minutes":4294967295,"held":{"version":"x","reason":"y","at":1}})");
  EXPECT_EQ(read_policy(*ops, path()), (Policy{{}, 4294967295u, HeldUpdate{"x", "y"}}));
  EXPECT_TRUE(capture.lines().empty());

  struct Case {
    std::string_view text;
    std::string_view why;
  };
  // One bad field discards the whole file: several rows carry a good min_version beside the fault,
  // and the result is still an empty policy. 4294967296 is one more than 32 bits can hold.
  const std::vector<Case> cases = {
      {"", "incomplete JSON"},
      {"{} x", "trailing characters"},
      {R"({"min_version":"1.0.0","min_version":"2.0.0"})", "duplicate field `min_version`"},
      {R"({"min_version":"2.0.0","held":{"version":"1.5.0"}})", "`held` has no `reason`"},
      {R"({"min_version":"2.0.0","check_interval_minutes":60.0})",
       "`check_interval_minutes` is not a whole number from 0 to 4294967295"},
      {R"({"check_interval_minutes":"60"})", "`check_interval_minutes` is not a whole number from 0 to 4294967295"},
      {R"({"check_interval_minutes":4294967296})",
       "`check_interval_minutes` is not a whole number from 0 to 4294967295"},
      {R"({"min_version":2})", "`min_version` is not a string"},
      {R"([])", "the policy is not a JSON object"},
  };
  for (const Case& c : cases) {
    LogCapture one("app_lib::updater::policy");
    write_file(path(), c.text);
    EXPECT_EQ(read_policy(*ops, path()), Policy{}) << c.text;
    EXPECT_EQ(policy_log_texts(one), (std::vector<std::string>{"updater: " + path() + " does not read (" + std::string(c.why) +
                                                    "); starting with no saved policy"}))
        << c.text;
  }

  // Not a file at all: the system's error.
  LogCapture folder("app_lib::updater::policy");
  // The file left by the last case has to go first, because a folder cannot be created where a
  // file of that name exists.
  std::filesystem::remove(path());
  std::filesystem::create_directory(path());
  EXPECT_EQ(read_policy(*ops, path()), Policy{});
  ASSERT_EQ(folder.lines().size(), 1u);
  EXPECT_NE(folder.lines()[0].text.find("does not read (Is a directory); starting with no saved policy"),
            std::string::npos);
}

// A rename that fails: the old policy stays whole and the temporary file is gone.
class FailingRename final : public ovik_kl::testing::ForwardingOps {
 public:
  // Reports the failure without touching the disk, so whatever the folder holds afterwards is the
  // work of save_policy's own clean-up.
  std::error_code rename(const std::string&, const std::string&) override {
    return std::make_error_code(std::errc::io_error);
  }
};

TEST_F(PolicyFile, AFailedWriteLeavesTheOldFileWhole) {
  ASSERT_FALSE(save_policy(*ops, path(), Policy{"2.0.0", 60, {}}));
  const std::string before = read_file(path());
  FailingRename failing;
  // The new policy differs from the saved one, so had the old file been overwritten, the
  // comparison below would show it. The caller gets the rename's own error back.
  EXPECT_EQ(save_policy(failing, path(), Policy{{}, 360, {}}), std::make_error_code(std::errc::io_error));
  EXPECT_EQ(read_file(path()), before);
  EXPECT_FALSE(std::filesystem::exists(dir.file("data/app/update-policy.json.tmp")));

  // A file where the folder should be: the folder's creation fails first.
  write_file(dir.file("blocked"), "");
  // Asks for some error without naming it, since the code depends on how the system reports a file
  // in a folder's place.
  EXPECT_TRUE(save_policy(*ops, dir.file("blocked/update-policy.json"), Policy{}));
}

}  // namespace
}  // namespace zelto::updater
