/*
 * Runs the mark checks of the settings database against real SQLite files in a temporary folder. A
 * file is first written through SqlitePeek, then opened by the path under test: open_state_db for
 * the own context, check_world_mark for a simulated one, or the plain store. The own context must
 * turn away a file that carries a mark or whose mark cannot be read, while a simulated context
 * accepts just the mark it expects. Several tests read the file again afterwards to show that a
 * refusal left it as it was.
 */
#include "app/src/world/state_db_marks.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>

#include "app/src/store/tests/support/state_db_support.hpp"
#include "kl/core/tests/support/temp_dir.hpp"

namespace zelto::world {
namespace {

using testing::SqlitePeek;

}  // namespace

// So that a failed comparison shows the text.
void PrintTo(const StateDbOpenFailure& failure, std::ostream* out) {
  *out << (failure.kind == StateDbOpenFailure::Kind::refused ? "refused: " : "failed: ") << failure.text;
}

namespace {

// The key column holds the key's parts as JSON array text, so this must match the store's own
// spelling character for character, without spaces.
constexpr std::string_view kMarkKeyText = R"(["world","mark"])";
// The quote inside the world's name makes the messages show whether they escape it. This text and
// quoted_world_mark describe the same mark and must be changed together.
constexpr std::string_view kQuotedWorldMark =
    R"({"world":{"sim":"s\"1","lock_sha256":"l","log_sha256":"g","seed":7,"seat":"east"},)"
    R"("as_of_iso":"2030-01-02T03:04:05.000Z","as_of_ms":1893553445000})";

const Mark& quoted_world_mark() {
  static const Mark mark{WorldId{"s\"1", "l", "g", 7, "east"}, "2030-01-02T03:04:05.000Z", 1893553445000};
  return mark;
}

/// A state database file made the way another program leaves one.
void write_database(const std::filesystem::path& path, std::optional<std::string_view> mark_text,
                    std::optional<std::int64_t> expires_at = std::nullopt) {
  // The table is created without IF NOT EXISTS, so a test that calls this twice on one path has to
  // remove the file first. The peek closes when the function returns, which leaves no connection
  // of its own on the file.
  SqlitePeek peek(path);
  peek.exec(R"(CREATE TABLE kv (key TEXT PRIMARY KEY, value TEXT NOT NULL, expires_at INTEGER))");
  peek.put_row(R"(["agent","enabled"])", "true");
  if (mark_text) peek.put_row(std::string(kMarkKeyText), std::string(*mark_text), expires_at);
}

class StateDbMarksTest : public ::testing::Test {
 protected:
  // Must stay declared before path_, whose initialiser reads it; members are initialised in order
  // of declaration.
  ovik_kl::testing::TempDir dir_;
  std::filesystem::path path_ = dir_.path() / "zelto-state.db";
  const std::chrono::milliseconds short_wait_{50};
};

TEST_F(StateDbMarksTest, TheOwnContextRefusesAnExpiredMarkAndChangesNothing) {
  // An expiry of 5 is long past. The store would treat such a row as absent, yet the own context
  // must still refuse it, since the data beside it was written in that world whatever the mark's
  // expiry.
  write_database(path_, kQuotedWorldMark, 5);
  const std::string before = ovik_kl::testing::read_file(path_.string());

  auto opened = open_state_db(path_);
  ASSERT_FALSE(opened.has_value());
  EXPECT_EQ(opened.error(),
            (StateDbOpenFailure{StateDbOpenFailure::Kind::refused,
                                "Zelto will not open the settings database at " + path_.string() +
                                    R"(: it was written in the world "s\"1" (seat east, up to 2030-01-02T03:04:05.000Z))"
                                    ", and opening it as yours would read a simulation's cursors and settings as your "
                                    "own. Nothing in it was changed."}));
  EXPECT_EQ(ovik_kl::testing::read_file(path_.string()), before);
  // Both rows, the agent setting and the expired mark, are still there: the refused opening did
  // not clear out the expired one.
  EXPECT_EQ(SqlitePeek(path_).kv_rows().size(), 2u);
}

TEST_F(StateDbMarksTest, TheInspectionReadsEveryFormOfTheMark) {
  // The same mark as an object, as nested arrays, and as an object with its keys reordered and an
  // unknown key at each level.
  const std::string texts[] = {
      std::string(kQuotedWorldMark),
      R"([["s\"1","l","g",7,"east"],"2030-01-02T03:04:05.000Z",1893553445000])",
      R"({"as_of_ms":1893553445000,"note":"extra","as_of_iso":"2030-01-02T03:04:05.000Z",)"
      R"("world":{"seat":"east","seed":7,"log_sha256":"g","lock_sha256":"l","sim":"s\"1","more":null}})",
  };
  for (const auto& text : texts) {
    std::filesystem::remove(path_);
    write_database(path_, text);
    auto inspection = check_state_db_tables(path_);
    ASSERT_TRUE(inspection.has_value()) << text << ": " << inspection.error().text;
    EXPECT_EQ(*inspection, std::optional(quoted_world_mark())) << text;
  }
}

TEST_F(StateDbMarksTest, WhatCannotBeReadIsRefusedAsUnreadable) {
  struct Case {
    std::string_view what;
    std::string content;  // a mark text, or the whole file when `raw`
    bool raw;
    std::string reason;
  };
  // The first two are valid databases whose mark text is bad, so the reason names the mark; the
  // third fails before any row can be read, so the reason is SQLite's own text. In the repeated
  // key case the second `as_of_iso` fills columns 46 to 56, hence column 56.
  const Case cases[] = {
      {"negative seed", R"({"world":{"sim":"w","lock_sha256":"l","log_sha256":"g","seed":-1,"seat":"e"},)"
                        R"("as_of_iso":"i","as_of_ms":1})",
       false, "the world's mark: `seed` must be an integer from 0 to 18446744073709551615"},
      {"repeated key", R"({"world":["w","l","g",1,"e"],"as_of_iso":"i","as_of_iso":"j","as_of_ms":1})", false,
       "the world's mark: duplicate field `as_of_iso` at line 1 column 56"},
      {"not SQLite", std::string(2048, 'z'), true, "file is not a database"},
  };
  for (const auto& c : cases) {
    std::filesystem::remove(path_);
    if (c.raw) {
      ovik_kl::testing::write_file(path_.string(), c.content);
    } else {
      write_database(path_, c.content);
    }
    const std::string before = ovik_kl::testing::read_file(path_.string());
    auto opened = open_state_db(path_);
    ASSERT_FALSE(opened.has_value()) << c.what;
    // The kind is refused and not failed: a mark that cannot be read counts like one that was
    // found.
    EXPECT_EQ(opened.error(),
              (StateDbOpenFailure{StateDbOpenFailure::Kind::refused,
                                  "Zelto will not open the settings database at " + path_.string() +
                                      ": it cannot be read (" + c.reason +
                                      "): a world's mark might be there, and reading it as a person's own without "
                                      "checking is not safe"}))
        << c.what;
    EXPECT_EQ(ovik_kl::testing::read_file(path_.string()), before) << c.what;
  }
}

TEST_F(StateDbMarksTest, TheOwnContextOpensAFileWithoutAMark) {
  // Missing: created with the table.
  auto created = open_state_db(dir_.path() / "new" / "zelto-state.db");
  ASSERT_TRUE(created.has_value()) << created.error().text;
  EXPECT_TRUE((*created)->has_connection());

  // Present without a kv table: opened, and the table is made.
  SqlitePeek(path_).exec("CREATE TABLE other (x)");
  auto opened = open_state_db(path_);
  ASSERT_TRUE(opened.has_value()) << opened.error().text;
  // The table `other` survives beside the new kv table, so opening adds to a foreign file and does
  // not replace its content.
  EXPECT_EQ(SqlitePeek(path_).rows("SELECT name FROM sqlite_master WHERE type = 'table'"),
            (std::vector<std::string>{"other", "kv"}));

  // A kv table with other rows only.
  std::filesystem::remove(path_);
  write_database(path_, std::nullopt);
  auto plain = open_state_db(path_);
  ASSERT_TRUE(plain.has_value()) << plain.error().text;
  // The stored text `true` comes back as a JSON boolean, which shows that the store reads the rows
  // another writer left.
  auto agent = store::kv_store_get(**plain, {"agent", "enabled"});
  ASSERT_TRUE(agent.has_value()) << agent.error();
  EXPECT_EQ(*agent, std::optional(boost::json::value(true)));
}

TEST_F(StateDbMarksTest, ABusyInspectionIsNotARefusalAndTheOpenDecides) {
  write_database(path_, std::nullopt);
  SqlitePeek other(path_);
  // An exclusive transaction on a second connection keeps the inspection from reading until the
  // rollback, so the inspection runs into its 50 ms limit.
  other.exec("BEGIN EXCLUSIVE");
  auto inspection = check_state_db_tables(path_, short_wait_);
  ASSERT_FALSE(inspection.has_value());
  EXPECT_TRUE(inspection.error().busy);
  // No refusal comes from a busy result, so the caller goes on to the real opening. That one meets
  // the same lock and reports it as failed, the kind that makes no claim about a mark.
  EXPECT_EQ(refuse_found_mark(inspection, path_), std::nullopt);

  // Still locked when the store opens, so the opening fails rather than refuses.
  auto opened = open_state_db(path_, {.busy_timeout = short_wait_});
  ASSERT_FALSE(opened.has_value());
  EXPECT_EQ(opened.error(), (StateDbOpenFailure{StateDbOpenFailure::Kind::failed, "create kv: database is locked"}));
  other.exec("ROLLBACK");
}

TEST_F(StateDbMarksTest, TheStoreReadsItsMarkThroughTheKvTable) {
  write_database(path_, kQuotedWorldMark);
  // Opening the store directly goes round the own context's refusal, which is what lets a marked
  // file be opened here.
  auto fresh = store::open_kv_store(path_);
  ASSERT_TRUE(fresh.has_value()) << fresh.error();
  auto mark = read_store_mark(**fresh);
  ASSERT_TRUE(mark.has_value()) << mark.error();
  EXPECT_EQ(*mark, std::optional(quoted_world_mark()));

  SqlitePeek peek(path_);
  // The row is rewritten while the store stays open, and each read below must see the new text, so
  // a mark may not be remembered between reads. The second `world` key ends at column 18.
  peek.put_row(std::string(kMarkKeyText), R"({"world":1,"world":2})");
  EXPECT_EQ(read_store_mark(**fresh).error(), "the world's mark: duplicate field `world` at line 1 column 18");
  peek.put_row(std::string(kMarkKeyText), R"("text")");
  EXPECT_EQ(read_store_mark(**fresh).error(), "the world's mark: the mark must be a JSON object or array");
  // This text is not JSON at all, so the error comes from the kv layer and lacks the prefix of the
  // mark reader. The two texts before it did reach the mark reader.
  peek.put_row(std::string(kMarkKeyText), "{");
  EXPECT_TRUE(read_store_mark(**fresh).error().starts_with("corrupt kv value: "));

  // Through the store an expired mark reads as absent, and its row goes.
  peek.put_row(std::string(kMarkKeyText), std::string(kQuotedWorldMark), 1);
  auto expired = read_store_mark(**fresh);
  ASSERT_TRUE(expired.has_value()) << expired.error();
  EXPECT_EQ(*expired, std::nullopt);
  // Reading is what removed the expired row. That is why the own context's check must not rely on
  // this read: it would take an expired mark for none and change the file.
  EXPECT_EQ(peek.value_of(std::string(kMarkKeyText)), std::nullopt);
}

TEST_F(StateDbMarksTest, ASimulatedContextOpensOnlyItsOwnMark) {
  const std::string not_prepared =
      "the settings database at " + path_.string() + " is not the one this context was prepared with: it carries ";

  auto missing = check_world_mark(path_, quoted_world_mark());
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error(), not_prepared + "no world's mark");
  // A plain SQLite open would create an empty database at a missing path, so the check has to find
  // out that the file is missing before it opens one.
  EXPECT_FALSE(std::filesystem::exists(path_)) << "the check created the file";

  write_database(path_, std::nullopt);
  EXPECT_EQ(check_world_mark(path_, quoted_world_mark()).error(), not_prepared + "no world's mark");

  std::filesystem::remove(path_);
  write_database(path_, kQuotedWorldMark);
  Mark later = quoted_world_mark();
  // One millisecond is enough to refuse, although the ISO text is unchanged. The message names the
  // mark that the file carries, not the one that was asked for.
  later.as_of_ms += 1;
  EXPECT_EQ(check_world_mark(path_, later).error(),
            not_prepared + R"(the mark of "s\"1" up to 2030-01-02T03:04:05.000Z)");

  // With an equal mark the result is the opened store itself, ready for use, as the read below
  // shows.
  auto opened = check_world_mark(path_, quoted_world_mark());
  ASSERT_TRUE(opened.has_value()) << opened.error();
  auto mark = read_store_mark(**opened);
  ASSERT_TRUE(mark.has_value()) << mark.error();
  EXPECT_EQ(*mark, std::optional(quoted_world_mark()));

  std::filesystem::remove(path_);
  ovik_kl::testing::write_file(path_.string(), std::string(2048, 'z'));
  EXPECT_EQ(check_world_mark(path_, quoted_world_mark()).error(),
            "the settings database at " + path_.string() + " cannot be read: file is not a database");
}

TEST_F(StateDbMarksTest, ASimulatedContextWaitsTheFullBusyTimeOutThenNamesTheLock) {
  // The program's own five-second wait, once: the inspection gives up only after it.
  write_database(path_, kQuotedWorldMark);
  SqlitePeek other(path_);
  other.exec("BEGIN EXCLUSIVE");
  auto opened = check_world_mark(path_, quoted_world_mark());
  ASSERT_FALSE(opened.has_value());
  // Unlike the own context, a simulated one gets an error as soon as the inspection ends busy,
  // because it needs a confirmed mark before it may open anything.
  EXPECT_EQ(opened.error(),
            "the settings database at " + path_.string() + " cannot be read: it is locked by another process");
  other.exec("ROLLBACK");
}

TEST_F(StateDbMarksTest, ALookUpFailureOtherThanMissingIsAFailure) {
  // A regular file stands where a folder is expected, so looking up the path fails with "Not a
  // directory". That must not pass for a missing database, which the own context would simply
  // create.
  ovik_kl::testing::write_file(dir_.file("plain"), "x");
  auto inspection = check_state_db_tables(dir_.path() / "plain" / "zelto-state.db");
  ASSERT_FALSE(inspection.has_value());
  EXPECT_FALSE(inspection.error().busy);
  EXPECT_EQ(inspection.error().text, "Not a directory");
}

}  // namespace
}  // namespace zelto::world
