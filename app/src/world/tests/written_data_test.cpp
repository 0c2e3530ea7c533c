// The refusal of data a simulated world wrote, on real folders and SQLite files: which
// of the two places is named, and a mark that cannot be read refused like one found.

#include "app/src/world/written_data.hpp"

#include <gtest/gtest.h>

#include <string>

#include "app/src/store/tests/support/state_db_support.hpp"
#include "kl/core/tests/support/temp_dir.hpp"

namespace zelto::world {
namespace {

constexpr std::string_view kMark =
    R"({"world":{"sim":"harbour","lock_sha256":"l","log_sha256":"g","seed":7,"seat":"east"},)"
    R"("as_of_iso":"2030-01-02T03:04:05.000Z","as_of_ms":1893553445000})";
// Has to agree with kMark: world_phrase builds it from the name, the seat and the ISO time, not
// from the hashes or the seed.
constexpr std::string_view kWorld = R"(the world "harbour" (seat east, up to 2030-01-02T03:04:05.000Z))";
constexpr std::string_view kAdvice =
    ": open it with --world <FOLDER>, never without, or what a world wrote is read as a person's own";

class WrittenDataTest : public ::testing::Test {
 protected:
  // Creates the kv table unconditionally, so it can run once per test on a fresh path.
  void mark_state_db() {
    testing::SqlitePeek peek(state_db_);
    peek.exec("CREATE TABLE kv (key TEXT PRIMARY KEY, value TEXT NOT NULL, expires_at INTEGER)");
    peek.put_row(R"(["world","mark"])", std::string(kMark));
  }
  // Turns success into the word "allowed", so that tests compare one string for both outcomes and
  // a failed comparison shows the refusal text.
  std::string refusal() {
    auto refused = refuse_world_written_data(ledger_, state_db_);
    return refused ? "allowed" : refused.error();
  }

  ovik_kl::testing::TempDir dir_;
  // Neither path exists when a test begins; each test creates what it needs. Both initialisers
  // read dir_, so it must stay declared first.
  std::filesystem::path ledger_ = dir_.path() / "kl";
  std::filesystem::path state_db_ = dir_.path() / "zelto-state.db";
};

TEST_F(WrittenDataTest, MissingOrUnmarkedDataIsAllowed) {
  EXPECT_EQ(refusal(), "allowed");
  // Now both places exist but hold no mark: a folder without `world.json`, and a kv table without
  // rows.
  std::filesystem::create_directories(ledger_);
  testing::SqlitePeek(state_db_).exec("CREATE TABLE kv (key TEXT PRIMARY KEY, value TEXT NOT NULL, expires_at INTEGER)");
  EXPECT_EQ(refusal(), "allowed");
}

TEST_F(WrittenDataTest, EachPlaceIsNamedByItsOwnSentenceAndTheLedgerComesFirst) {
  mark_state_db();
  EXPECT_EQ(refusal(), "this state database was written in " + std::string(kWorld) + std::string(kAdvice));
  std::filesystem::create_directories(ledger_);
  // The database keeps its mark, so both places now carry one. Just the ledger is named, because
  // the first refusal ends the check.
  ovik_kl::testing::write_file((ledger_ / "world.json").string(), std::string(kMark));
  EXPECT_EQ(refusal(), "this ledger was written in " + std::string(kWorld) + std::string(kAdvice));
}

TEST_F(WrittenDataTest, AMarkThatCannotBeReadIsRefused) {
  // A file that is not SQLite gives no answer about a mark, and that must refuse just as a found
  // mark does.
  ovik_kl::testing::write_file(state_db_.string(), "this is no SQLite database, only text long enough to tell");
  EXPECT_TRUE(refusal().starts_with("the state database at " + state_db_.string() + " cannot be read (")) << refusal();
  EXPECT_TRUE(refusal().ends_with(
      "): a world's mark might be there, and reading it as a person's own without checking is not safe"));

  std::filesystem::create_directories(ledger_);
  // An unfinished object is not a mark. The database is still unreadable too, yet the ledger's
  // failure is the one reported. The reason in brackets begins with the path of `world.json`, so
  // the sentence holds both the folder and the file.
  ovik_kl::testing::write_file((ledger_ / "world.json").string(), "{");
  EXPECT_TRUE(refusal().starts_with("the ledger at " + ledger_.string() + " cannot be read (" +
                                    (ledger_ / "world.json").string() + ": "))
      << refusal();
}

}  // namespace
}  // namespace zelto::world
