// The tool's app identity, its session bearer, the world guard and the whose-data texts:
// on a counting table of secrets, a blocking pool, real temp folders and SQLite files.

#include "app/src/bin/zelto/account/identity.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "app/src/bin/zelto/tests/support/captured_output.hpp"
#include "app/src/bin/zelto/tests/support/fake_secret_store.hpp"
#include "app/src/lib/app_configs.hpp"
#include "app/src/net/tests/support/task_runner.hpp"
#include "app/src/secrets/secret_store.hpp"
#include "app/src/store/tests/support/state_db_support.hpp"
#include "kl/core/tests/support/temp_dir.hpp"
#include "kl/js/json.hpp"

namespace zelto::cli {
namespace {

using testing::CapturedOutput;
using testing::FakeSecretStore;
using zelto::testing::ScopedEnv;

// Both times name the same instant, 1893553445000 ms being 2030-01-02T03:04:05Z. The guard's
// message quotes the sim, the seat and the ISO time, so a change here must be repeated in that
// expected text.
constexpr std::string_view kHarbourMark =
    R"({"world":{"sim":"harbour","lock_sha256":"l","log_sha256":"g","seed":7,"seat":"east"},)"
    R"("as_of_iso":"2030-01-02T03:04:05.000Z","as_of_ms":1893553445000})";

// Flattens three outcomes into one string: a failed read, a read that found nothing, and a bearer.
// The value is not trimmed, so " tok " shows as "bearer  tok " with its blanks visible.
std::string bearer_shown(const BearerRead& read) {
  if (!read) return "error: " + read.error();
  return *read ? "bearer " + **read : "none";
}

// Opened in binary so no line ending is translated, which the byte-for-byte comparison needs. A
// file that cannot be opened reads as empty text.
std::string source_file_text(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// Builds the smallest state database the tests need: the kv table, plus a world mark and a mail
// account only where given. The parent folder must already exist, because SQLite creates the file
// but no folders.
void write_state_db_with(const std::filesystem::path& path, std::optional<std::string_view> mark,
                   std::optional<std::string_view> gmail_account = std::nullopt) {
  zelto::testing::SqlitePeek peek(path);
  peek.exec("CREATE TABLE kv (key TEXT PRIMARY KEY, value TEXT NOT NULL, expires_at INTEGER)");
  if (mark) peek.put_row(R"(["world","mark"])", std::string(*mark));
  if (gmail_account) {
    peek.put_row(R"(["sources","gmail"])", R"({"account":")" + std::string(*gmail_account) + R"("})");
  }
}

TEST(AppIdentity, AConfigWithoutAUsableIdentifierNamesNone) {
  // A missing, empty or wrongly typed identifier and a top level that is no object all give the
  // same error; only text that does not parse gets a different one.
  for (const std::string_view text : {"{}", R"({"identifier":""})", R"({"identifier":7})", R"({"identifier":null})",
                                      "[]", R"("works.quenth.zelto")"}) {
    auto identity = read_app_identity(text);
    ASSERT_FALSE(identity.has_value()) << text;
    EXPECT_EQ(identity.error(), "the config names no identifier") << text;
  }
  auto broken = read_app_identity("{");
  ASSERT_FALSE(broken.has_value());
  // The expected text takes the parser's own message, so rewording that message does not break
  // this test.
  EXPECT_EQ(broken.error(), "the text is not an application configuration: " + ovik_kl::js::parse_json("{").error());
  // Only the identifier is essential: a product name of the wrong type becomes an empty name, and
  // the unknown "identifier2" is ignored.
  EXPECT_EQ(read_app_identity(R"({"productName":7,"identifier":"a.b","identifier2":""})"),
            (AppIdentity{"a.b", ""}));
}

TEST(AppIdentity, TheEmbeddedConfigurationsAreTheDesktopProgramsFilesByteForByte) {
  // The files are read from the source tree when the test runs, so an embedded copy that has
  // fallen behind them fails here.
  const std::filesystem::path config = std::filesystem::path(ZELTO_SOURCE_DIR) / "app" / "config";
  EXPECT_EQ(lib::production_app_config(), source_file_text(config / "zelto.conf.json"));
  EXPECT_EQ(lib::development_app_config(), source_file_text(config / "zelto-dev.conf.json"));
  EXPECT_EQ(production_identity(), (AppIdentity{"works.quenth.zelto", "Zelto"}));
  EXPECT_EQ(development_identity(), (AppIdentity{"works.quenth.zelto.dev", "Zelto Dev"}));
  EXPECT_EQ(app_identity(true), production_identity());
  EXPECT_EQ(app_identity(false), development_identity());
}

TEST(AppIdentity, TheSecretStoreIsBoundToTheChosenIdentity) {
  for (const bool production : {false, true}) {
    FakeSecretStore fake;
    auto identity = bind_app_identity(production, fake);
    ASSERT_TRUE(identity.has_value());
    EXPECT_EQ(fake.bound(), production ? "works.quenth.zelto" : "works.quenth.zelto.dev");
    // Binding only chooses the service name and must not read the keychain.
    EXPECT_EQ(fake.keychain_calls(), 0u);
  }
  // The real store: a binding that conflicts is the run's failure text.
  secrets::KeychainClient client;
  secrets::SecretStore store(client);
  auto tool = store_tool_secrets(store);
  // One store takes one identity: after the development binding, the production one fails and the
  // error names the first. The order of these two calls is what the test checks.
  ASSERT_TRUE(bind_app_identity(false, *tool).has_value());
  EXPECT_EQ(store.service_name(), "works.quenth.zelto.dev");
  EXPECT_EQ(bind_app_identity(true, *tool).error(), "the secret store is already bound to works.quenth.zelto.dev");
  EXPECT_EQ(tool->current_account(), std::nullopt);
  // The account set through the tool's wrapper must show in the store beneath it, so both always
  // agree on whose secrets are read.
  tool->set_account("a1");
  EXPECT_EQ(store.current_account(), "a1");
  EXPECT_EQ(tool->current_account(), "a1");
}

class SessionBearerTest : public ::testing::Test {
 protected:
  std::shared_ptr<FakeSecretStore> fake = std::make_shared<FakeSecretStore>();
  ScopedEnv bearer{"ZELTO_SESSION_BEARER", std::nullopt};
};

TEST_F(SessionBearerTest, TheEnvironmentsBearerNeverTouchesTheKeyring) {
  // The planted failure would surface as an error if the keyring were read at all. The bearer
  // comes back with its blanks, since the environment's value is passed on as it stands.
  fake->fail("session", "boom");
  ScopedEnv given("ZELTO_SESSION_BEARER", " tok ");
  EXPECT_EQ(bearer_shown(read_session_bearer(*fake)), "bearer  tok ");
  EXPECT_EQ(fake->keychain_calls(), 0u);
}

TEST_F(SessionBearerTest, AnEmptyVariableReadsTheKeyring) {
  ScopedEnv given("ZELTO_SESSION_BEARER", "");
  EXPECT_EQ(bearer_shown(read_session_bearer(*fake)), "none");
  fake->put_session("s3ss");
  EXPECT_EQ(bearer_shown(read_session_bearer(*fake)), "bearer s3ss");
  fake->fail("session", "boom");
  EXPECT_EQ(bearer_shown(read_session_bearer(*fake)), "error: keychain: boom; set `ZELTO_SESSION_BEARER` to skip the keychain");
  // Three reads, three keychain calls: finding nothing and failing count as well, and no earlier
  // result is reused.
  EXPECT_EQ(fake->keychain_calls(), 3u);
}

TEST_F(SessionBearerTest, TheAwaitedReadRunsOnThePoolAndReportsAJobThatDidNotFinish) {
  ovik_kl::engine::BlockingPool pool(1);
  fake->put_session("s3ss");
  EXPECT_EQ(bearer_shown(zelto::testing::run_task(await_keychain_read(pool, fake))), "bearer s3ss");
  ASSERT_EQ(fake->call_threads().size(), 1u);
  // The read can block, so it must run on the pool's thread and not on the one that awaits it.
  EXPECT_NE(fake->call_threads()[0], std::this_thread::get_id());

  // An exception inside the pool's job must come back as an error value, worded differently from a
  // keychain failure, and must not escape to the awaiting caller.
  fake->throw_on_read("the bus went away");
  EXPECT_EQ(bearer_shown(zelto::testing::run_task(await_keychain_read(pool, fake))),
            "error: the keychain read did not finish: the bus went away");
}

TEST_F(SessionBearerTest, EachProviderReadsAgainOnEveryUse) {
  ovik_kl::engine::BlockingPool pool(1);
  // Both providers are made before any session is stored, so a value captured at creation or kept
  // after the first use would fail the checks that follow.
  auto sync = session_bearer_provider(fake);
  auto async = keychain_session_provider(fake, pool);
  fake->put_session("one");
  EXPECT_EQ(bearer_shown(sync()), "bearer one");
  fake->put_session("two");
  EXPECT_EQ(bearer_shown(sync()), "bearer two");
  EXPECT_EQ(bearer_shown(zelto::testing::run_task(async->session_bearer())), "bearer two");
  fake->fail("session", "locked");
  EXPECT_EQ(bearer_shown(zelto::testing::run_task(async->session_bearer())),
            "error: keychain: locked; set `ZELTO_SESSION_BEARER` to skip the keychain");
  {
    ScopedEnv given("ZELTO_SESSION_BEARER", "env");
    EXPECT_EQ(bearer_shown(sync()), "bearer env");
    EXPECT_EQ(bearer_shown(zelto::testing::run_task(async->session_bearer())), "bearer env");
  }
  // Two synchronous reads, one awaited read and the failed one make four; the two reads answered
  // by the environment add none.
  EXPECT_EQ(fake->keychain_calls(), 4u);
}

class WhoseDataFoldersTest : public ::testing::Test {
 protected:
  // Declared first because both paths are built from it during initialisation. The paths are only
  // names until a test creates something there.
  ovik_kl::testing::TempDir dir;
  std::filesystem::path ledger = dir.path() / "kl";
  std::filesystem::path state_db = dir.path() / "zelto-state.db";
};

TEST_F(WhoseDataFoldersTest, TheWorldGuardRefusesWorldsAndWhatAWorldWrote) {
  Cli plain;
  // Neither path exists yet, and the guard lets missing ones pass.
  EXPECT_TRUE(guard_world_paths(plain, ledger, state_db).has_value());
  Cli with_world;
  with_world.world = dir.path() / "world";
  EXPECT_EQ(guard_world_paths(with_world, ledger, state_db).error(), "this build has no simulated worlds");

  write_state_db_with(state_db, kHarbourMark);
  EXPECT_EQ(guard_world_paths(plain, ledger, state_db).error(),
            R"(this state database was written in the world "harbour" (seat east, up to 2030-01-02T03:04:05.000Z): )"
            "open it with --world <FOLDER>, never without, or what a world wrote is read as a person's own");
  // --world is refused before the folders are looked at, whatever they hold.
  EXPECT_EQ(guard_world_paths(with_world, ledger, state_db).error(), "this build has no simulated worlds");
}

TEST(WhoseData, TheNotSignedInTextsNameEachAppsRemedy) {
  Cli development;
  Cli installed;
  installed.production = true;
  EXPECT_EQ(not_signed_in_error(installed),
            "nobody is signed in to Zelto, so the tool does not know whose data to open: sign in in the installed "
            "app, set ZELTO_SESSION_BEARER, or name the state database with --state-db");
  EXPECT_EQ(not_signed_in_error(development),
            "nobody is signed in to Zelto Dev, so the tool does not know whose data to open: sign in with `npm run "
            "app`, set ZELTO_SESSION_BEARER, or name the ledger and the state database with --work-dir and "
            "--state-db");
}

TEST_F(WhoseDataFoldersTest, DataNotYetMovedStopsOnlyTheAccountItBelongsTo) {
  // The old state database and ledger lie outside the accounts folder, so the test can create the
  // old data and the account's folder separately.
  const account::old_data::OldDataSource old{dir.path() / "config" / "zelto-state.db", dir.path() / "data" / "kl"};
  const std::filesystem::path account_folder = dir.path() / "data" / "accounts" / "a1";
  const auto text_for = [](std::string_view email) {
    return "the data from an earlier version of Zelto belongs to " + std::string(email) +
           ", and Zelto has not moved it into the account's folder yet: open Zelto one time, then run the command "
           "again, or name the paths with --work-dir and --state-db";
  };
  // With no old state database on disk there is nothing to move, so even an account with its flag
  // set may open.
  EXPECT_EQ(unmigrated_data_error({"a1", "me@x.com", true}, account_folder, old), std::nullopt);

  std::filesystem::create_directories(old.state_db.parent_path());
  write_state_db_with(old.state_db, std::nullopt, "Me@X.com");
  struct Case {
    ToolAccount account;
    std::optional<std::string> expected;
  };
  const std::vector<Case> cases = {
      {{"a1", "me@x.com", false}, text_for("me@x.com")},
      {{"a1", "you@x.com", false}, std::nullopt},
      {{"a1", "me@x.com", true}, text_for("me@x.com")},
      {{"a1", "you@x.com", true}, text_for("you@x.com")},
      {{"a1", "", true}, text_for("a1")},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(unmigrated_data_error(c.account, account_folder, old), c.expected) << c.account.email;
  }
  // An account whose folder exists opens, old data or not.
  std::filesystem::create_directories(account_folder);
  EXPECT_EQ(unmigrated_data_error({"a1", "me@x.com", true}, account_folder, old), std::nullopt);
}

TEST(ReadAiAccount, TakesTheAccountFromTheStoredSessionOnlyWhenNoneIsSet) {
  CapturedOutput output;
  FakeSecretStore set;
  set.start_with_account("mine");
  // The session names a different account, so overwriting the one already set would show as
  // "other".
  set.put_session("s", {{"account", "other"}});
  read_ai_account(set, output);
  EXPECT_EQ(set.keychain_calls(), 0u);
  EXPECT_EQ(set.account(), "mine");

  FakeSecretStore unset;
  unset.put_session("s", {{"account", "a1"}, {"email", "a@x"}});
  read_ai_account(unset, output);
  EXPECT_EQ(unset.account(), "a1");

  FakeSecretStore invalid;
  // An id with a path step in it is not accepted, and the account silently stays unset. Accounts
  // also name folders, as in accounts/a1 above.
  invalid.put_session("s", {{"account", "../a1"}});
  read_ai_account(invalid, output);
  EXPECT_EQ(invalid.account(), std::nullopt);
  EXPECT_EQ(output.err_text(), "");

  FakeSecretStore failing;
  // Kept last because all four stores share one output: the check above proves the first three
  // printed nothing, and the final one compares the whole text.
  failing.fail("session", "keyring_unavailable: locked");
  read_ai_account(failing, output);
  EXPECT_EQ(failing.account(), std::nullopt);
  EXPECT_EQ(output.err_text(), "keychain: keyring_unavailable: locked; no account for the AI key\n");
}

}  // namespace
}  // namespace zelto::cli
