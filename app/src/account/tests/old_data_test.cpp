// The move of the data kept before per-account folders, on real temp folders: renames on
// one file system, copies across two (a tmpfs folder when there is one on another file
// system, else renames that fail with EXDEV), a staging folder left by a crash, the
// rollback, originals that will not go, the matching rules, links and file modes.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <set>

#include "app/src/account/old_data.hpp"
#include "app/src/store/state_db.hpp"
#include "kl/core/tests/support/log_capture.hpp"
#include "kl/core/tests/support/temp_dir.hpp"
#include "kl/js/json.hpp"

namespace zelto::account::old_data {
namespace {

namespace fs = std::filesystem;
using Moved = std::expected<bool, std::string>;
using Done = std::expected<void, std::string>;

// Moves old data into an account folder on real temp folders, then compares folder listings,
// contents, modes and log lines. Entries pass from the old place into a staging folder beside the
// account folder, and one last rename turns staging into the account folder. Entries that had to
// be copied are named in a marker file, which stays in the account folder while originals remain,
// so that a later opening can delete them. The fixture supplies the paths and the old data, and
// ScriptedFiles sits between the move and the disk to refuse chosen renames and deletions.
void write(const fs::path& path, std::string_view text, fs::perms perms = fs::perms(0644)) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
  fs::permissions(path, perms, fs::perm_options::replace);
}

// A file that cannot be opened reads as an empty text, so comparing with a text that is not empty
// also proves that the file exists.
std::string read(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

unsigned mode_of(const fs::path& path) {
  struct stat info {};
  // Uses lstat, so a link reports its own mode and not its target's. A path that cannot be
  // examined gives 0, which matches no mode expected in these tests.
  if (::lstat(path.c_str(), &info) != 0) return 0;
  // Drops the file type bits and keeps the permissions with the setuid, setgid and sticky bits.
  return info.st_mode & 07777;
}

/// Every path under `root`, relative, links not followed, with a "@" + target for links.
std::set<std::string> listing(const fs::path& root) {
  std::set<std::string> out;
  std::error_code error;
  // A missing root gives an empty listing; the iterator below would throw on it.
  if (!fs::exists(fs::symlink_status(root, error))) return out;
  // By default this iterator does not descend into linked folders, so a link pointing at its own
  // parent cannot make the walk endless.
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
    std::string entry = it->path().lexically_relative(root).string();
    if (it->is_symlink()) entry += "@" + fs::read_symlink(it->path()).string();
    out.insert(entry);
  }
  // The set is sorted, so the order in which the file system returns entries does not matter to
  // comparisons.
  return out;
}

/// The system's file operations, with renames out of the old place failing as across
/// file systems, deletions of chosen paths refused, and a look at each rename.
class ScriptedFiles final : public OldDataFiles {
 public:
  std::error_code rename(const fs::path& from, const fs::path& to) override {
    // Called before the outcome is decided, so the observer sees refused renames too.
    if (on_rename) on_rename(from, to);
    // Only the source path is tested, by its leading text. Renames out of staging, including those
    // back to the old place, therefore still work.
    if (cross_device_from && from.string().starts_with(cross_device_from->string())) {
      return std::make_error_code(std::errc::cross_device_link);
    }
    // Needs the exact target: with the account folder set here, entries still reach staging and
    // only the last rename fails.
    if (failing_rename_to && to == *failing_rename_to) return std::make_error_code(std::errc::io_error);
    return OldDataFiles::rename(from, to);
  }
  std::error_code remove_all(const fs::path& path) override {
    // Also an exact match: deleting a parent or a child of a listed path is not refused.
    if (undeletable.contains(path)) return std::make_error_code(std::errc::permission_denied);
    return OldDataFiles::remove_all(path);
  }
  // With none of these four set, the class behaves like the plain OldDataFiles.
  std::optional<fs::path> cross_device_from;
  std::optional<fs::path> failing_rename_to;
  std::set<fs::path> undeletable;
  std::function<void(const fs::path&, const fs::path&)> on_rename;
};

class OldDataTest : public ::testing::Test {
 protected:
  void SetUp() override { use_old_root(dir.path() / "old"); }
  // Sets paths only and creates nothing on disk, so a test may switch roots before it writes its
  // old data.
  void use_old_root(const fs::path& root) {
    old_root = root;
    source = {root / "config" / "zelto-state.db", root / "data" / "kl"};
  }
  /// A state database with a kv table, optionally naming the old Gmail account.
  void make_old_state_db(std::optional<std::string> gmail_account = std::nullopt) {
    fs::create_directories(source.state_db.parent_path());
    auto db = store::open_kv_store(source.state_db);
    ASSERT_TRUE(db.has_value()) << db.error();
    // Without an account the record is missing altogether, which is a different case from a
    // recorded empty text.
    if (gmail_account) {
      boost::json::object value;
      value["account"] = *gmail_account;
      ASSERT_TRUE(store::kv_store_set(**db, {"sources", "gmail"}, value).has_value());
    }
  }
  void make_old_entries() {
    // Plain text instead of a real database is enough where files are only moved. Tests that match
    // the recorded account use make_old_state_db().
    write(source.state_db, "db");
    write(fs::path(source.state_db.string() + "-wal"), "wal");
    write(fs::path(source.state_db.string() + "-shm"), "shm");
    write(source.kl_folder / "log.jsonl", "{\"seq\":1}\n");
    write(source.kl_folder / "blobs" / "b1", "blob");
  }
  // The marker is not in this set, so an equal listing also proves that no marker was left behind.
  std::set<std::string> expected_account_listing() const {
    return {"zelto-state.db", "zelto-state.db-wal", "zelto-state.db-shm", "kl", "kl/log.jsonl", "kl/blobs",
            "kl/blobs/b1"};
  }
  // Looks only at the entries that move. Their parent folders, such as old/config, may stay behind
  // empty.
  bool old_place_empty() const {
    for (const auto& entry : old_place_entries(source)) {
      if (path_present(entry.old_path)) return false;
    }
    return true;
  }

  // Must come before the path members below, which are built from it.
  ovik_kl::testing::TempDir dir;
  // Two captures because the lines go to two log targets: the move itself writes to this one, and
  // move_old_data() reports to the account's.
  ovik_kl::testing::LogCapture log{kOldDataLogTarget};
  ovik_kl::testing::LogCapture account_log{kAccountLogTarget};
  fs::path old_root;
  OldDataSource source;
  fs::path accounts = dir.path() / "data" / "accounts";
  fs::path account = accounts / "abc";
  // A sibling of the account folder, so the final rename stays within one parent folder.
  fs::path staging = accounts / ".abc.moving";
};

TEST(OldPlaceEntries, TheDatabasesThreeFilesMoveToTheFixedNamesInOrderWhateverTheOldName) {
  // The move's pairs of the state database: its file, then "-wal", then "-shm", each to
  // "zelto-state.db" with the same suffix; the knowledge layer's folder comes after them.
  const std::vector<OldPlaceEntry> entries = old_place_entries({"/old/config/old.db", "/old/data/kl"});
  // Stops the test on a wrong count, since the iterator range and the index below need four
  // entries.
  ASSERT_EQ(entries.size(), 4u);
  EXPECT_EQ(std::vector<OldPlaceEntry>(entries.begin(), entries.begin() + 3),
            (std::vector<OldPlaceEntry>{{"/old/config/old.db", "zelto-state.db"},
                                        {"/old/config/old.db-wal", "zelto-state.db-wal"},
                                        {"/old/config/old.db-shm", "zelto-state.db-shm"}}));
  EXPECT_EQ(entries[3], (OldPlaceEntry{"/old/data/kl", "kl"}));
}

TEST_F(OldDataTest, TheEntriesAreTheDatabaseItsTwoCompanionsAndTheKnowledgeLayer) {
  EXPECT_EQ(old_place_entries(source),
            (std::vector<OldPlaceEntry>{{source.state_db, "zelto-state.db"},
                                        {source.state_db.string() + "-wal", "zelto-state.db-wal"},
                                        {source.state_db.string() + "-shm", "zelto-state.db-shm"},
                                        {source.kl_folder, "kl"}}));
  EXPECT_FALSE(any_path_exists(source));
  EXPECT_FALSE(old_data_may_move(source, account));
  write(source.state_db, "db");
  EXPECT_TRUE(any_path_exists(source));
  EXPECT_TRUE(old_data_may_move(source, account));
  fs::create_directories(account);
  EXPECT_FALSE(old_data_may_move(source, account)) << "an account folder without a marker is done";
  // With a marker the account folder is not finished: copied originals may still wait in the old
  // place, so the opening has work to do again.
  write(account / kCopiedMarkerName, R"(["kl"])");
  EXPECT_TRUE(old_data_may_move(source, account));
}

TEST_F(OldDataTest, OnOneFileSystemEveryEntryMovesByARenameAndNoMarkerIsWritten) {
  make_old_entries();
  ScriptedFiles files;
  std::vector<std::string> renames;
  files.on_rename = [&](const fs::path& from, const fs::path& to) {
    // Paths are noted relative to the temp folder, whose name differs from run to run.
    renames.push_back(fs::relative(from, dir.path()).string() + " > " + fs::relative(to, dir.path()).string());
  };
  ASSERT_TRUE(move_old_entries(source, account, files).has_value());
  EXPECT_EQ(listing(account), expected_account_listing());
  EXPECT_EQ(read(account / "kl" / "blobs" / "b1"), "blob");
  EXPECT_TRUE(old_place_empty());
  EXPECT_FALSE(path_present(staging));
  // The order is part of the check. The account folder's name appears only in the last rename,
  // when all four entries are already staged, so a half-filled account folder is never seen.
  EXPECT_EQ(renames, (std::vector<std::string>{
                         "old/config/zelto-state.db > data/accounts/.abc.moving/zelto-state.db",
                         "old/config/zelto-state.db-wal > data/accounts/.abc.moving/zelto-state.db-wal",
                         "old/config/zelto-state.db-shm > data/accounts/.abc.moving/zelto-state.db-shm",
                         "old/data/kl > data/accounts/.abc.moving/kl",
                         "data/accounts/.abc.moving > data/accounts/abc",
                     }));
  EXPECT_EQ(mode_of(accounts), 0700U);
  EXPECT_EQ(mode_of(dir.path() / "data"), 0700U) << "missing parents are created private too";
  EXPECT_EQ(mode_of(account), 0700U);
}

TEST_F(OldDataTest, AMarkerThatIsNoArrayOfTextsIsRefusedWithTheReadersWords) {
  // No old data is written here: the marker alone must cause the refusal.
  fs::create_directories(account);
  const fs::path marker = account / kCopiedMarkerName;
  const std::string broken = R"(["kl",)";
  write(marker, broken);
  const auto read = delete_old_copies(source, account);
  ASSERT_FALSE(read.has_value());
  // The expected words come from the parser itself, so a change in its wording does not break this
  // test.
  EXPECT_EQ(read.error(), marker.string() + ": " + ovik_kl::js::parse_json(broken).error());
  // Valid JSON this time, but an object, so the check of its shape has to refuse it.
  write(marker, R"({"kl":1})");
  const auto not_texts = delete_old_copies(source, account);
  ASSERT_FALSE(not_texts.has_value());
  EXPECT_EQ(not_texts.error(), marker.string() + ": the marker is not a JSON array of texts");
}

TEST_F(OldDataTest, OnlyTheEntriesThatExistMove) {
  write(source.state_db, "db");
  ASSERT_TRUE(move_old_entries(source, account).has_value());
  EXPECT_EQ(listing(account), (std::set<std::string>{"zelto-state.db"}));
}

TEST_F(OldDataTest, AcrossFileSystemsEntriesAreCopiedListedThenDeletedFromTheOldPlace) {
  std::vector<fs::path> old_roots = {dir.path() / "old"};
  struct stat shm {}, here {};
  // A second root helps only if its device number differs. With the temp folder on the same tmpfs,
  // renames would succeed and nothing would be copied.
  const bool tmpfs_elsewhere =
      ::stat("/dev/shm", &shm) == 0 && ::stat(dir.path().c_str(), &here) == 0 && shm.st_dev != here.st_dev;
  // The process id keeps test runs going on at the same time apart.
  const fs::path shm_root = fs::path("/dev/shm") / ("zelto-old-data-" + std::to_string(::getpid()));
  if (tmpfs_elsewhere) old_roots.push_back(shm_root);
  for (const fs::path& root : old_roots) {
    SCOPED_TRACE(root.string());
    const bool real = root == shm_root;
    use_old_root(root);
    // The second round needs this gone, because an existing account folder without a marker counts
    // as done.
    fs::remove_all(account);
    make_old_entries();
    ScriptedFiles files;
    // On the real second file system the kernel itself refuses the renames; only the first round
    // has to act it out.
    if (!real) files.cross_device_from = root;
    std::string marker_at_rename;
    files.on_rename = [&](const fs::path& from, const fs::path& to) {
      // Read at the moment of the last rename, because the marker is gone once the originals are
      // deleted. It must already name all the copies by then, or a crash right after the rename
      // would leave originals that nothing records.
      if (from == staging && to == account) marker_at_rename = read(staging / kCopiedMarkerName);
    };
    ASSERT_TRUE(move_old_entries(source, account, files).has_value());
    EXPECT_EQ(marker_at_rename, R"(["zelto-state.db","zelto-state.db-wal","zelto-state.db-shm","kl"])");
    EXPECT_EQ(listing(account), expected_account_listing());
    EXPECT_EQ(read(account / "kl" / "log.jsonl"), "{\"seq\":1}\n");
    EXPECT_TRUE(old_place_empty());
    EXPECT_FALSE(path_present(staging));
    EXPECT_EQ(mode_of(account / "kl" / "blobs"), 0700U);
    EXPECT_EQ(mode_of(account / "zelto-state.db"), 0600U) << "0644 masked with 0600";
    // The shared memory folder lies outside the temp folder, which would not clean it up.
    fs::remove_all(root);
  }
}

TEST_F(OldDataTest, AnOriginalThatWillNotGoStaysListedUntilALaterOpeningDeletesIt) {
  make_old_entries();
  ScriptedFiles files;
  files.cross_device_from = old_root;
  // Three of the four originals can be deleted, so the marker shrinks from four names to one.
  files.undeletable.insert(source.kl_folder);
  // The move still counts as a success: the account folder is complete, and only the cleanup is
  // pending.
  ASSERT_TRUE(move_old_entries(source, account, files).has_value());
  EXPECT_EQ(read(account / kCopiedMarkerName), R"(["kl"])");
  bool warned = false;
  for (const auto& line : log.lines()) {
    warned |= line.text == "account: the copied data from before zelto#839 was not deleted: 1 originals stay in the old place";
  }
  EXPECT_TRUE(warned);
  EXPECT_TRUE(old_data_may_move(source, account));

  EXPECT_EQ(delete_old_copies(source, account, files), Done(std::unexpected("1 originals stay in the old place")));
  // The same failure that delete_old_copies() returns as an error is only logged here. The answer
  // is false, meaning that nothing was moved, so an undeleted original does not block the opening.
  EXPECT_EQ(move_old_data(source, account, {"abc", "a@b.c"}, false, {}, files), Moved(false));
  bool stays = false;
  for (const auto& line : account_log.lines()) {
    stays |= line.text ==
             "account: the copied data from before zelto#839 stays in its old place for now: 1 originals stay in the old place";
  }
  EXPECT_TRUE(stays);

  files.undeletable.clear();
  // Still false, though the last original goes now: finishing the cleanup is not a move.
  EXPECT_EQ(move_old_data(source, account, {"abc", "a@b.c"}, false, {}, files), Moved(false));
  EXPECT_FALSE(path_present(account / kCopiedMarkerName));
  EXPECT_TRUE(old_place_empty());
  EXPECT_EQ(account_log.lines().back().text, "account: the copied data from before zelto#839 is deleted from its old place");
}

TEST_F(OldDataTest, AStagingFolderLeftByACrashIsUndoneFirst) {
  // The crash came after the database was staged (its original is gone) and after a copy
  // of the knowledge layer was staged (its original still there).
  make_old_entries();
  fs::create_directories(staging);
  // Staged by a rename, so staging holds the only database. The undo has to put it back, not throw
  // it away.
  fs::rename(source.state_db, staging / "zelto-state.db");
  fs::create_directories(staging / "kl");
  write(staging / "kl" / "partial", "half");
  // The marker tells the two cases apart: "kl" is named as a copy, so its original still counts
  // and the staged half may go. The database is not named, so it was moved.
  write(staging / kCopiedMarkerName, R"(["kl"])");
  ASSERT_TRUE(move_old_entries(source, account).has_value());
  // No kl/partial in the listing: the half copy was dropped and the folder was taken anew from its
  // original.
  EXPECT_EQ(listing(account), expected_account_listing());
  EXPECT_EQ(read(account / "zelto-state.db"), "db");
  EXPECT_TRUE(old_place_empty());
  EXPECT_FALSE(path_present(staging));
}

TEST_F(OldDataTest, AFileAtTheStagingPathStopsTheMoveAndLeavesTheOldData) {
  make_old_entries();
  // Also creates the accounts folder, so the plain file is the only thing in the way.
  write(staging, "not a folder");
  auto moved = move_old_entries(source, account);
  ASSERT_FALSE(moved.has_value());
  EXPECT_EQ(moved.error(), staging.string() + ": Not a directory");
  // A file the move did not create is left as it was, even though it blocks the way.
  EXPECT_EQ(read(staging), "not a folder");
  EXPECT_FALSE(old_place_empty());
  EXPECT_FALSE(path_present(account));
}

TEST_F(OldDataTest, AFailedFinalRenameRollsEveryEntryBack) {
  // The two rounds need different rollbacks: renamed entries must travel back, while copied ones
  // are dropped from staging and their originals stay.
  for (bool across : {false, true}) {
    SCOPED_TRACE(across);
    make_old_entries();
    ScriptedFiles files;
    files.failing_rename_to = account;
    if (across) files.cross_device_from = old_root;
    auto moved = move_old_entries(source, account, files);
    ASSERT_FALSE(moved.has_value());
    EXPECT_EQ(moved.error(), account.string() + " did not take its place: Input/output error");
    // The full listing proves that the old place is as it was, with no marker or partial entry
    // added.
    EXPECT_EQ(listing(old_root), (std::set<std::string>{"config", "config/zelto-state.db", "config/zelto-state.db-wal",
                                                        "config/zelto-state.db-shm", "data", "data/kl",
                                                        "data/kl/log.jsonl", "data/kl/blobs", "data/kl/blobs/b1"}));
    EXPECT_EQ(read(source.kl_folder / "blobs" / "b1"), "blob");
    EXPECT_FALSE(path_present(staging));
    EXPECT_FALSE(path_present(account));
  }
}

TEST_F(OldDataTest, LinksAreCopiedAsLinksAndNothingOutsideIsReadOrDeleted) {
  make_old_entries();
  const fs::path outside = dir.path() / "elsewhere";
  write(outside / "keep.txt", "mine");
  fs::create_directory_symlink(outside, source.kl_folder / "to-elsewhere");
  // A link to its own parent folder: a copy that followed it would never come to an end.
  fs::create_directory_symlink("..", source.kl_folder / "blobs" / "loop");
  ScriptedFiles files;
  // Forces the copy. A rename would carry the links along without ever looking at them.
  files.cross_device_from = old_root;
  ASSERT_TRUE(move_old_entries(source, account, files).has_value());
  auto expected = expected_account_listing();
  // The target is kept word for word, absolute here and relative for the loop, and not rewritten
  // for the new place.
  expected.insert("kl/to-elsewhere@" + outside.string());
  expected.insert("kl/blobs/loop@..");
  EXPECT_EQ(listing(account), expected);
  // Deleting the old tree must remove the link itself and not what it points to.
  EXPECT_EQ(listing(outside), (std::set<std::string>{"keep.txt"}));
  EXPECT_EQ(read(outside / "keep.txt"), "mine");
  EXPECT_TRUE(old_place_empty());
}

TEST_F(OldDataTest, CopyTreeMasksFileModesAndMakesPrivateFolders) {
  write(dir.path() / "src" / "a" / "open.txt", "x", fs::perms(0666));
  write(dir.path() / "src" / "ro.txt", "y", fs::perms(0444));
  // Set after the files are written, because write() creates the parent folders without setting
  // their modes.
  fs::permissions(dir.path() / "src" / "a", fs::perms(0755), fs::perm_options::replace);
  // The result is true on failure, so this line asks for success.
  ASSERT_FALSE(copy_tree(dir.path() / "src", dir.path() / "dst"));
  EXPECT_EQ(mode_of(dir.path() / "dst"), 0700U);
  EXPECT_EQ(mode_of(dir.path() / "dst" / "a"), 0700U);
  EXPECT_EQ(mode_of(dir.path() / "dst" / "a" / "open.txt"), 0600U);
  // Files keep only the owner's bits they already had: 0444 masked with 0600 gives 0400, so a
  // read-only file does not become writable. Folders get 0700 whatever they had.
  EXPECT_EQ(mode_of(dir.path() / "dst" / "ro.txt"), 0400U);
}

TEST_F(OldDataTest, OldDataWithAWorldsMarkIsNeverMoved) {
  // The recorded account matches and the move is confirmed below, so world.json is the only reason
  // left to refuse.
  make_old_state_db("a@b.c");
  write(source.kl_folder / "log.jsonl", "");
  write(source.kl_folder / "world.json",
        R"({"world":{"sim":"s","lock_sha256":"l","log_sha256":"g","seed":7,"seat":"east"},)"
        R"("as_of_iso":"2030-01-02T03:04:05.000Z","as_of_ms":1893553445000})");
  EXPECT_FALSE(old_data_matches_account(source, {"abc", "a@b.c"}, true));
  // A refusal is an ordinary false, not an error, and the old data stays where it is.
  EXPECT_EQ(move_old_data(source, account, {"abc", "a@b.c"}, true, {}), Moved(false));
  EXPECT_FALSE(path_present(account));
  EXPECT_TRUE(path_present(source.kl_folder / "world.json"));
}

TEST_F(OldDataTest, TheRecordedGmailAccountMatchesTrimmedAndIgnoringCase) {
  struct Case {
    std::optional<std::string> recorded;
    std::string email;
    bool confirmed;
    bool matches;
  };
  // The columns are recorded account, account email, confirmed and expected match. Two empty texts
  // do not match, even after trimming, so a blank record cannot claim a blank email. A
  // confirmation settles the matter both when nothing is recorded and when another account is.
  const std::vector<Case> cases = {
      {" A@B.c ", "a@b.c", false, true},   {"a@b.c", " A@B.C\t", false, true}, {"a@b.c", "x@b.c", false, false},
      {"", "", false, false},              {"  ", "  ", false, false},        {std::nullopt, "a@b.c", false, false},
      {std::nullopt, "a@b.c", true, true}, {"x@y.z", "a@b.c", true, true},
      // U+00A0 and U+3000 are white space too; U+00C0 is no ASCII letter to fold.
      {"\u00A0a@b.c\u00A0", "a@b.c", false, true}, {"a@b.c", "\u3000A@B.C", false, true},
      {"\u00C0@b.c", "\u00E0@b.c", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.recorded.value_or("(none)") + " / " + c.email);
    // Removes the last round's database; otherwise its record would still be there in the cases
    // that record nothing.
    fs::remove_all(old_root);
    make_old_state_db(c.recorded);
    EXPECT_EQ(old_data_matches_account(source, {"abc", c.email}, c.confirmed), c.matches);
  }
}

TEST_F(OldDataTest, AMatchingMoveTakesTheAiKeyAlongAndAFailureThereIsOnlyLogged) {
  make_old_state_db("ada@example.org");
  write(source.kl_folder / "log.jsonl", "");
  std::vector<std::string> moved_for;
  auto ai_key = [&](std::string_view id) -> std::expected<bool, std::string> {
    // Noted before failing, so the test can prove that the key's move was tried.
    moved_for.emplace_back(id);
    return std::unexpected("keyring_unavailable: locked");
  };
  // True although the key stayed behind: the folder has moved by then, and the key's failure does
  // not undo it. The emails differ only in case, so no confirmation is needed.
  EXPECT_EQ(move_old_data(source, account, {"abc", "Ada@Example.org"}, false, ai_key),
            Moved(true));
  // Called once, with the account's id and not its email.
  EXPECT_EQ(moved_for, (std::vector<std::string>{"abc"}));
  EXPECT_TRUE(path_present(account / "zelto-state.db"));
  EXPECT_EQ(account_log.lines().back().text,
            "account: the AI key from before zelto#839 did not move: keyring_unavailable: locked");
}

}  // namespace
}  // namespace zelto::account::old_data
