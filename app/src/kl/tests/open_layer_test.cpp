// The folder rules and the disk part of an open, without a holder: the environment's
// folder, the fixture, the world check, a ledger that fails its own check.

#include "app/src/kl/open_layer.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <string>

#include "app/src/kl/kl_folder.hpp"
#include "app/src/kl/kl_open_body.hpp"
#include "app/src/net/tests/support/task_runner.hpp"
#include "app/src/kl/kl_state.hpp"
#include "kl/core/tests/support/failing_ops.hpp"
#include "kl/core/tests/support/log_capture.hpp"
#include "kl/core/tests/support/temp_dir.hpp"
#include "kl/engine/tests/support/lock_child.hpp"
#include "kl/engine/tests/support/test_engine.hpp"

namespace zelto::kl {
namespace {

namespace fs = std::filesystem;
using ovik_kl::testing::read_file;
using ovik_kl::testing::TempDir;
using ovik_kl::testing::write_file;
using zelto::testing::ScopedEnv;

// Gives the permission bits without the file type. A failed stat gives 0, which matches neither
// 0700 nor 0600, so a missing path fails the comparison instead of passing unnoticed.
unsigned file_mode(const fs::path& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return 0;
  return info.st_mode & 07777;
}

TEST(KlFolder, TheEnvironmentNamesTheFolderBeforeTheAccountDoes) {
  struct Case {
    std::optional<std::string> state_dir;
    std::optional<std::string> work_dir;
    std::optional<fs::path> from_env;
  };
  // KL_STATE_DIR is taken as it stands, while KL_WORK_DIR gets "kl" added: "/w" becomes "/w/kl".
  // An empty variable counts as unset, so the second case falls through to the work folder.
  const std::vector<Case> cases = {
      {"/s", "/w", fs::path("/s")},
      {"", "/w", fs::path("/w/kl")},
      {std::nullopt, "/w", fs::path("/w/kl")},
      {std::nullopt, "", std::nullopt},
      {std::nullopt, std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    // Both variables are set or cleared in every case, so nothing from the surrounding environment
    // decides the outcome.
    ScopedEnv state("KL_STATE_DIR", c.state_dir);
    ScopedEnv work("KL_WORK_DIR", c.work_dir);
    EXPECT_EQ(kl_dirs_from_env(), c.from_env);
    // The account's own folder is used just when the environment names none; the last two cases
    // end at "/data/accounts/a/kl".
    EXPECT_EQ(kl_dir_for_account("/data/accounts/a"), c.from_env.value_or("/data/accounts/a/kl"));
  }
}

TEST(KlFolder, TheFixtureIsCopiedOnlyIntoAnEmptyLedger) {
  TempDir dir;
  const fs::path fixture = dir.path() / "fixture.jsonl";
  write_file(fixture.string(), "fixture rows\n");
  // Neither "a" nor "kl" exists yet, so seeding has to create the parent as well.
  const fs::path folder = dir.path() / "a" / "kl";
  {
    ScopedEnv none("KL_FIXTURE", std::nullopt);
    // With no fixture named, seeding still makes the folder, open to its owner alone, but no
    // ledger file.
    ASSERT_TRUE(seed_kl_fixture(folder).has_value());
    EXPECT_TRUE(fs::is_directory(folder));
    EXPECT_EQ(file_mode(folder), 0700u);
    EXPECT_FALSE(fs::exists(folder / "log.jsonl"));
  }
  ScopedEnv set("KL_FIXTURE", fixture.string());
  // The folder now exists without a ledger, so this second call is the one that copies. The copy
  // gets mode 0600 whatever the fixture's own mode is.
  ASSERT_TRUE(seed_kl_fixture(folder).has_value());
  EXPECT_EQ(read_file((folder / "log.jsonl").string()), "fixture rows\n");
  EXPECT_EQ(file_mode(folder / "log.jsonl"), 0600u);

  // The ledger and the fixture now differ, so an overwrite or an append would show in the text
  // read back.
  write_file((folder / "log.jsonl").string(), "the ledger's own rows\n");
  write_file(fixture.string(), "other rows\n");
  ASSERT_TRUE(seed_kl_fixture(folder).has_value());
  EXPECT_EQ(read_file((folder / "log.jsonl").string()), "the ledger's own rows\n");

  // A fixture path that leads to no file is not an error; the seeding still succeeds.
  ScopedEnv missing("KL_FIXTURE", (dir.path() / "nothing-here").string());
  EXPECT_TRUE(seed_kl_fixture(dir.path() / "b").has_value());

  auto ops = std::make_shared<ovik_kl::testing::FailingOps>();
  // The middle argument is the number of calls let through first, so 0 fails the very next folder
  // creation. The error has to carry the folder's path and the system's text.
  ops->fail_next(ovik_kl::testing::FailingOps::Call::make_folder, 0, std::errc::no_space_on_device);
  EXPECT_EQ(seed_kl_fixture(dir.path() / "c", ops).error(),
            "knowledge layer state dir: " + (dir.path() / "c").string() + ": No space left on device");
}

TEST(KlOpenBody, AFolderWrittenInASimulatedWorldIsRefusedUntouched) {
  TempDir dir;
  write_file(dir.file("world.json"),
             R"({"world":{"sim":"harbour","lock_sha256":"l","log_sha256":"g","seed":7,"seat":"east"},)"
             R"("as_of_iso":"2030-01-02T03:04:05.000Z","as_of_ms":1893553445000})");
  auto body = kl_open_body(KlOpenRequest{dir.path(), nullptr, nullptr, {}});
  ASSERT_FALSE(body.has_value());
  // Trying again could not change which world the folder was written in.
  EXPECT_FALSE(body.error().retry);
  EXPECT_TRUE(body.error().text.starts_with("Zelto will not open the knowledge layer at " + dir.path().string() +
                                            ": it was written in the world \"harbour\""))
      << body.error().text;
  // No lock file may appear, which means the world is checked before the lock is taken.
  EXPECT_FALSE(fs::exists(dir.path() / "log.jsonl.lock"));
}

TEST(KlOpenBody, ALedgerThatFailsItsOwnCheckIsNotRetriedAndItsLockIsGivenUp) {
  TempDir dir;
  write_file(dir.file("log.jsonl"), "this is no ledger row\nnor is this one\n");
  auto body = kl_open_body(KlOpenRequest{dir.path(), nullptr, nullptr, {}});
  ASSERT_FALSE(body.has_value());
  EXPECT_FALSE(body.error().retry);
  EXPECT_TRUE(body.error().text.starts_with(
      "Your knowledge layer did not pass its own check, so Zelto will not serve it: "))
      << body.error().text;
  // Asked from another process, since a lock still held after the failed open would turn away the
  // next program that wants this ledger.
  EXPECT_TRUE(ovik_kl::engine::testing::another_process_can_lock(dir.file("log.jsonl.lock")));
}

TEST(KlOpenBody, TheErrorTextsOfEachFailure) {
  const fs::path folder = "/data/kl";
  // Just two of these ask for a retry: a held lock and an input/output error, which may pass.
  // Denied permission, a full disk and a failed check do not. The error code decides between the
  // Io cases: no space on the device replaces the whole message with the disk-full text, dropping
  // the path.
  const std::vector<std::pair<KlLayerOpenFailure, KlAttemptError>> cases = {
      {{KlLayerOpenFailure::Locked{"/data/kl/log.jsonl.lock", 42}}, {std::string(kKlLockHeldText), true}},
      {{KlLayerOpenFailure::Io{"/data/kl: Permission denied", std::make_error_code(std::errc::permission_denied)}},
       {"Zelto could not open your knowledge layer: /data/kl: Permission denied. Check that /data/kl is readable and "
        "writable.",
        false}},
      {{KlLayerOpenFailure::Io{"lock /data/kl/log.jsonl.lock: Input/output error",
                               std::make_error_code(std::errc::io_error)}},
       {"Zelto could not open your knowledge layer: lock /data/kl/log.jsonl.lock: Input/output error. Check that "
        "/data/kl is readable and writable.",
        true}},
      {{KlLayerOpenFailure::Io{"FslLog: /data/kl/log.jsonl: No space left on device",
                               std::make_error_code(std::errc::no_space_on_device)}},
       {std::string(kKlDiskFullText), false}},
      {{KlLayerOpenFailure::Check{"ledger chain FAILED"}},
       {"Your knowledge layer did not pass its own check, so Zelto will not serve it: ledger chain FAILED", false}},
  };
  // Equality covers both the text and the retry flag. The folder argument supplies the path in the
  // "Check that" advice.
  for (const auto& [failure, expected] : cases) EXPECT_EQ(kl_open_error_text(failure, folder), expected);
}

// The ledger left by a failed open reads whole and its chain holds, so the next open
// serves it.
void expect_ledger_verifies(const fs::path& folder) {
  const std::string path = (folder / "log.jsonl").string();
  // An open that failed before it made the ledger leaves nothing to verify.
  if (!fs::exists(path)) return;
  const std::string text = read_file(path);
  // Each row ends in a newline, so any other last character means a row was cut short. An empty
  // file is whole.
  EXPECT_TRUE(text.empty() || text.back() == '\n') << "a torn last line is left in " << path;
  // Opened read-only, so that the check leaves the file as the failed open left it.
  auto opened = ovik_kl::core::fsl::FslLog::open_read_only(path);
  ASSERT_TRUE(opened.has_value()) << opened.error().display();
  ovik_kl::core::fsl::FslLog log(std::move(*opened));
  auto verified = log.verify_chain();
  EXPECT_TRUE(verified.has_value()) << verified.error().reason;
}

TEST(KlOpenBody, AFullDiskAtTheFirstOpenSaysSoAndLeavesALedgerThatVerifies) {
  using ovik_kl::testing::FailingOps;
  // How many writes a first open makes: boot's own rows first, the surface's last.
  std::size_t writes = 0;
  {
    TempDir dir;
    auto ops = std::make_shared<FailingOps>();
    KlOpenRequest request{dir.path(), nullptr, nullptr, {}};
    request.layer.file_ops = ops;
    ASSERT_TRUE(kl_open_body(request).has_value());
    writes = ops->count(FailingOps::Call::write);
    // Above 3, the two counted positions below are distinct and neither is the first write.
    ASSERT_GT(writes, 3u);
  }
  // The first write finds the disk full after writing half its line; one of boot's rows
  // and the surface's last row find it full at once.
  for (const int skip : {-1, static_cast<int>(writes / 3), static_cast<int>(writes - 1)}) {
    TempDir dir;
    auto ops = std::make_shared<FailingOps>();
    // -1 is no count but picks the half-written line, the case that could leave a torn row.
    if (skip < 0) {
      ops->fail_writes = 1;
    } else {
      ops->fail_next(FailingOps::Call::write, skip, std::errc::no_space_on_device);
    }
    KlOpenRequest request{dir.path(), nullptr, nullptr, {}};
    request.layer.file_ops = ops;
    auto body = kl_open_body(request);
    ASSERT_FALSE(body.has_value()) << "write " << skip;
    EXPECT_EQ(body.error().text, kKlDiskFullText) << "write " << skip;
    EXPECT_FALSE(body.error().retry) << "write " << skip;
    EXPECT_TRUE(ovik_kl::engine::testing::another_process_can_lock(dir.file("log.jsonl.lock"))) << "write " << skip;
    // Verified before the reopening below, because a successful open may write to the ledger and
    // hide what the failed one left.
    expect_ledger_verifies(dir.path());
    // This request carries no failing operations, as if space had been freed. The error text in
    // the message is evaluated only if the expectation fails, so a success never reads an absent
    // error.
    auto again = kl_open_body(KlOpenRequest{dir.path(), nullptr, nullptr, {}});
    EXPECT_TRUE(again.has_value()) << "write " << skip << ": " << again.error().text;
  }

  // The failure itself still reads as the ledger's own text (the command-line tool's).
  TempDir dir;
  auto ops = std::make_shared<FailingOps>();
  ops->fail_next(FailingOps::Call::write, static_cast<int>(writes / 3), std::errc::no_space_on_device);
  KlLayerOptions options;
  options.file_ops = ops;
  // Calls the layer below kl_open_body, where the path and the "bootstrap" prefix are still in the
  // text; kl_open_body puts the disk-full text in their place.
  auto opened = open_knowledge_layer(dir.path(), nullptr, options);
  ASSERT_FALSE(opened.has_value());
  EXPECT_EQ(opened.error().display(), "bootstrap: FslLog: " + dir.file("log.jsonl") + ": No space left on device");
}

TEST(KlOpenBody, EachBacklogNoteIsLoggedOnceInOrder) {
  // A ledger an earlier process left with mail unread, copied without its lock file.
  auto client = std::make_shared<ovik_kl::engine::testing::UncalledClient>();
  TempDir copy;
  {
    // Lives only in this block, so the earlier engine is gone before the copy is opened. The
    // copy's folder is declared outside because it must outlast the block.
    ovik_kl::engine::testing::TestEngine earlier(ovik_kl::engine::testing::TestEngineOptions().with_model(client));
    earlier.ingest_one_mail();
    for (const auto& entry : fs::directory_iterator(earlier.dir.path())) {
      if (entry.path().filename() != "log.jsonl.lock") fs::copy(entry.path(), copy.path() / entry.path().filename());
    }
  }
  // Started after the earlier engine has ended, so its lines cannot mix with those of the open
  // under test.
  ovik_kl::testing::LogCapture log(kKlLogTarget);
  auto body = kl_open_body(KlOpenRequest{copy.path(), nullptr, client, {}});
  ASSERT_TRUE(body.has_value()) << body.error().text;
  const std::vector<std::string> notes = kl_backlog_notes(**body);
  // Guards the comparison below, which two empty lists would pass, and the call to front().
  ASSERT_FALSE(notes.empty());
  std::vector<std::string> expected;
  for (const std::string& note : notes) expected.push_back("knowledge layer: " + note);
  std::vector<std::string> logged;
  for (const auto& line : log.lines()) logged.push_back(line.text);
  // Whole lists are compared, so a note logged twice, out of order or beside an unrelated line on
  // this target fails.
  EXPECT_EQ(logged, expected);
  EXPECT_EQ(expected.front(), "knowledge layer: 1 unread mails on the ledger — the read resumes now.");
}

}  // namespace
}  // namespace zelto::kl
