/*
 * Checks where the Gmail mailbox gets its cloud address and push topic from, and when a mailbox
 * can be built at all. The settings test swaps the process environment for a map and the resource
 * folder for a temporary one, so its result does not depend on the machine. The build tests go
 * once through explicit settings and once through the app object, whose environment the fixture
 * holds. A refusal comes back as an error text, which is compared word for word.
 */
#include "app/src/sources/gmail_source.hpp"

#include <map>
#include <string>

#include <gtest/gtest.h>

#include "app/src/sources/tests/support/sources_fixture.hpp"
#include "kl/core/tests/support/temp_dir.hpp"

namespace zelto::sources {
namespace {

// The map moves into the returned closure, so the reader owns its values. A missing name gives
// nullopt and a name stored as "" gives an empty string; the cases below need that difference.
lib::EnvReader env_of(std::map<std::string, std::string> values) {
  return [values = std::move(values)](const char* name) -> std::optional<std::string> {
    auto found = values.find(name);
    if (found == values.end()) return std::nullopt;
    return found->second;
  };
}

TEST(DesktopGmailSettings, AnEmptyVariableCountsAsUnsetAndTheResourceFileFillsIn) {
  ovik_kl::testing::TempDir resources;
  ovik_kl::testing::write_file(resources.file(std::string(lib::kGateConfigFileName)),
                               R"({"CLOUD_AUTH_URL":"https://file.example","PUSH_TOPIC":42})");
  const lib::ResourceFolder with_file = resources.path();
  const struct {
    std::map<std::string, std::string> env;
    lib::ResourceFolder folder;
    std::optional<std::string> cloud;
    std::optional<std::string> topic;
  } cases[] = {
      {{}, std::nullopt, std::nullopt, std::nullopt},
      {{{"CLOUD_AUTH_URL", ""}, {"PUSH_TOPIC", ""}}, std::nullopt, std::nullopt, std::nullopt},
      // A push topic in the file that is not a text gives none.
      {{{"CLOUD_AUTH_URL", ""}}, with_file, "https://file.example", std::nullopt},
      {{{"CLOUD_AUTH_URL", "http://127.0.0.1:9"}, {"PUSH_TOPIC", "projects/p/topics/t"}}, with_file,
       "http://127.0.0.1:9", "projects/p/topics/t"},
  };
  for (const auto& c : cases) {
    const lib::EnvReader env = env_of(c.env);
    EXPECT_EQ(desktop_cloud_auth_url(env, c.folder), c.cloud);
    EXPECT_EQ(desktop_push_topic(env, c.folder), c.topic);
  }
}

TEST(BuildGmailMailbox, NeedsTheCloudAddressFirstThenTheSessionReader) {
  auto keychain = std::make_shared<testing::ScriptedKeychain>();
  // Address and keychain are both missing here, so the error text shows that the address is looked
  // at first.
  auto no_cloud = build_gmail_mailbox(GmailSourceSettings{.cloud_auth_url = std::nullopt, .push_topic = std::nullopt, .keychain = nullptr});
  ASSERT_FALSE(no_cloud);
  EXPECT_EQ(no_cloud.error(), "the cloud auth url is not configured");
  auto no_keychain = build_gmail_mailbox(GmailSourceSettings{.cloud_auth_url = "http://127.0.0.1:9", .push_topic = std::nullopt, .keychain = nullptr});
  ASSERT_FALSE(no_keychain);
  EXPECT_EQ(no_keychain.error(), "the keychain reader is not managed");
  auto built = build_gmail_mailbox(GmailSourceSettings{.cloud_auth_url = "http://127.0.0.1:9", .push_topic = std::nullopt, .keychain = keychain});
  ASSERT_TRUE(built) << built.error();
  EXPECT_EQ((*built)->source_id(), "gmail");
  EXPECT_TRUE((*built)->account().empty());
  EXPECT_FALSE((*built)->run_settings());
}

TEST(BuildGmailMailbox, TheDesktopBuildReadsItsEnvironment) {
  testing::SourcesFixture fixture;
  fixture.env["CLOUD_AUTH_URL"] = "";
  auto refused = build_gmail_mailbox(*fixture.app);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "the cloud auth url is not configured");
  // Same app, changed environment: the second build succeeds because the address is read again at
  // each build.
  fixture.env["CLOUD_AUTH_URL"] = "http://127.0.0.1:9";
  EXPECT_TRUE(build_gmail_mailbox(*fixture.app));
}

}  // namespace
}  // namespace zelto::sources
