// Whether this computer holds account data, and the write of a new session, against the
// fake Secret Service.

#include <gtest/gtest.h>

#include <fstream>

#include "app/src/account/account_commands.hpp"
#include "app/src/account/account_data.hpp"
#include "app/src/kl/tests/support/kl_test_support.hpp"
#include "app/src/secrets/tests/support/test_bus.hpp"
#include "kl/core/tests/support/temp_dir.hpp"
#include "kl/js/compact_json.hpp"

namespace zelto::account {
namespace {

namespace fs = std::filesystem;

// The checks build on one another in one temp folder. Entries that must not count pile up first,
// then one counting thing at a time is added and taken away, so each true answer has a single
// cause.
TEST(AccountData, OnlyAFolderNamedByAnAccountKeyIsAccountData) {
  ovik_kl::testing::TempDir dir;
  const fs::path accounts = dir.path() / "accounts";
  const old_data::OldDataSource old{dir.path() / "config" / "zelto-state.db", dir.path() / "data" / "kl"};
  EXPECT_FALSE(account_data_exists_body(accounts, old)) << "no accounts folder at all";
  // The first name fails for its space, the second for its length: 129 characters, one over the
  // 128 a key may have. The file "abc" below has a good name but is no folder.
  fs::create_directories(accounts / "a b");
  fs::create_directories(accounts / std::string(129, 'a'));
  std::ofstream(accounts / "abc") << "a file named like an account";
  EXPECT_FALSE(account_data_exists_body(accounts, old));
  EXPECT_FALSE(account_data_exists_body(accounts, std::nullopt));

  // The accounts folder still holds just the rejected entries, so the old folder alone turns the
  // answer to true.
  fs::create_directories(old.kl_folder);
  EXPECT_TRUE(account_data_exists_body(accounts, old));
  fs::remove_all(old.kl_folder);

  // The link's target lies outside the accounts folder, so it is the link's own name that must
  // pass as a key.
  fs::create_directories(dir.path() / "elsewhere");
  fs::create_directory_symlink(dir.path() / "elsewhere", accounts / "linked_1");
  EXPECT_TRUE(any_account_folder(accounts)) << "a link to a folder counts as a folder";
  fs::remove(accounts / "linked_1");
  // This name and the next cover both letter cases, digits, dash and underscore. Passing no old
  // place makes the accounts folder the sole source of the answer.
  fs::create_directories(accounts / "acc-9_Z");
  EXPECT_TRUE(account_data_exists_body(accounts, std::nullopt));
  fs::remove_all(accounts / "acc-9_Z");
  fs::create_directories(accounts / "Ab-_9");
  EXPECT_TRUE(account_data_exists_body(accounts, std::nullopt));

  // No accounts folder, only the old place's state database.
  fs::remove_all(accounts);
  // The stream below does not create folders, so the parent has to exist first. The file stays
  // empty: its presence counts, not its content.
  fs::create_directories(old.state_db.parent_path());
  std::ofstream(old.state_db) << "";
  EXPECT_TRUE(account_data_exists_body(accounts, old));
}

TEST(AccountData, TheSessionIsWrittenAsABearerWithItsMeta) {
  // The text is compared whole, so the order of the keys matters as well: kind before token.
  EXPECT_EQ(ovik_kl::js::compact_json_text(session_credential("t")), R"({"kind":"bearer","token":"t"})");
  secrets::testing::TestBus bus;
  secrets::testing::FakeSecretService fake{bus};
  secrets::KeychainClient client{bus.address()};
  secrets::SecretStore store{client};
  ASSERT_TRUE(store_session_body(store, "tok", {{"account", "acc_1"}, {"email", "a@b.c"}}).has_value());
  auto stored = store.read_secret("session");
  // Two layers are checked: the outer one says the read worked, the inner one that a secret by
  // that name was found.
  ASSERT_TRUE(stored.has_value() && stored->has_value());
  EXPECT_EQ((*stored)->meta, (secrets::SecretMeta{{"account", "acc_1"}, {"email", "a@b.c"}}));
  EXPECT_EQ(ovik_kl::js::compact_json_text((*stored)->credential), R"({"kind":"bearer","token":"tok"})");
}


TEST(AccountDataCommand, AnswersFromTheAccountsFolderAndTheOldPlace) {
  ovik_kl::testing::TempDir dir;
  kl::testing::TestRuntime runtime;
  AccountApp app;
  app.blocking = runtime.blocking();
  // The app has no account state yet, which answers false and not with an error.
  EXPECT_FALSE(runtime.block_on(account_data_exists(app))) << "no account record";
  const old_data::OldDataSource old{dir.path() / "config" / "zelto-state.db", dir.path() / "data" / "kl"};
  app.account = std::make_shared<AccountState>(dir.path() / "accounts", old);
  // Neither entry is an account folder, so the accounts folder is there and the answer is still
  // false until the old folder appears.
  std::filesystem::create_directories(dir.path() / "accounts" / "a b");
  std::ofstream(dir.path() / "accounts" / "abc") << "";
  EXPECT_FALSE(runtime.block_on(account_data_exists(app)));
  std::filesystem::create_directories(old.kl_folder);
  EXPECT_TRUE(runtime.block_on(account_data_exists(app)));
}

}  // namespace
}  // namespace zelto::account
