// The held-ledger probe against real lock files held by a real second process.

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "app/src/agent/ledger_probe.hpp"
#include "kl/core/tests/support/temp_dir.hpp"
#include "kl/engine/tests/support/lock_child.hpp"

namespace zelto::agent {
namespace ledger_probe_test {

namespace fs = std::filesystem;
using ovik_kl::engine::testing::LockHoldingChild;
using ovik_kl::testing::TempDir;

std::string lock_file(const fs::path& folder) { return (folder / "log.jsonl.lock").string(); }

// The three folders tell apart a lock held by another process, a lock file that nobody holds, and
// a folder without a lock file. Only the first may be reported as held.
TEST(LedgerProbe, OnlyALockHeldByAnotherProcessCounts) {
  TempDir dir;
  const fs::path held = dir.path() / "held";
  const fs::path free = dir.path() / "free";
  const fs::path empty = dir.path() / "empty";
  for (const fs::path& folder : {held, free, empty}) fs::create_directories(folder);
  // Only "free" gets a lock file here, so a probe that merely looked for the file would fail on
  // it.
  ovik_kl::testing::write_file(lock_file(free), "");
  LockHoldingChild child(lock_file(held));

  EXPECT_TRUE(ledger_lock_held(held));
  EXPECT_FALSE(ledger_lock_held(free));
  EXPECT_FALSE(ledger_lock_held(empty));
  EXPECT_FALSE(ledger_lock_held(dir.path() / "missing"));
  EXPECT_FALSE(fs::exists(lock_file(empty))) << "the probe never creates the lock file";
  // The probe released its shared lock: the holder's exclusive lock is still the only one.
  EXPECT_TRUE(ledger_open_elsewhere(LedgerFolder{held}));
  EXPECT_FALSE(ledger_open_elsewhere(LedgerFolder{free}));
  // With no ledger location at all there is nothing to probe, and the answer is false.
  EXPECT_FALSE(ledger_open_elsewhere(std::monostate{}));
}

// In the rows with a malformed name the lock really is held, so their false answer comes from the
// name and not from the lock.
TEST(LedgerProbe, TheAccountsFolderCountsOnlyFoldersNamedAsAccountIds) {
  struct Case {
    std::string name;
    std::vector<std::string> accounts;
    std::string held;  // empty: none held
    bool answer;
  };
  // 128 characters is the longest name that counts: the row with one "b" more, 129 characters, is
  // held as well and still answers false.
  const std::string longest(128, 'a');
  // "Ab-_9" shows that upper and lower case letters, digits, "-" and "_" are allowed in one name.
  // As only "zz" is held in that row, the probe must go on past a first account that is free.
  const std::vector<Case> cases{
      {"128 characters", {longest}, longest, true},
      {"129 characters", {longest + "b"}, longest + "b", false},
      {"a dot", {"a.b"}, "a.b", false},
      {"a blank", {"a b"}, "a b", false},
      {"the second of two", {"Ab-_9", "zz"}, "zz", true},
      {"none held", {"one", "two"}, "", false},
  };
  for (const Case& c : cases) {
    TempDir dir;
    const fs::path accounts = dir.path() / "accounts";
    for (const std::string& account : c.accounts) fs::create_directories(accounts / account / "kl");
    // Declared after the temporary folder, so the child is gone before its lock file's folder is
    // removed. It stays null in the row where nothing is held.
    std::unique_ptr<LockHoldingChild> child;
    if (!c.held.empty()) child = std::make_unique<LockHoldingChild>(lock_file(accounts / c.held / "kl"));
    EXPECT_EQ(ledger_open_elsewhere(AccountsFolder{accounts}), c.answer) << c.name;
    for (const std::string& account : c.accounts) {
      // The held account is left out because its lock file belongs to the child; for the others, a
      // lock file could only have come from the probe.
      if (account != c.held) {
        EXPECT_FALSE(fs::exists(lock_file(accounts / account / "kl"))) << c.name;
      }
    }
  }
  TempDir dir;
  EXPECT_FALSE(ledger_open_elsewhere(AccountsFolder{dir.path() / "missing"}));
  EXPECT_FALSE(fs::exists(dir.path() / "missing"));
}

}  // namespace ledger_probe_test
}  // namespace zelto::agent
