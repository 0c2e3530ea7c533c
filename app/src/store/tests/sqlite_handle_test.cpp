// The single-integer query on a real database file: a count, no row, and a statement
// with a parameter, which must be refused before it runs rather than read with the
// parameter as NULL.

#include "app/src/store/sqlite_handle.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include "app/src/store/tests/support/state_db_support.hpp"
#include "kl/core/tests/support/temp_dir.hpp"

namespace zelto::store {
namespace {

/// The answer as one line: "row <n>", "no row" or "failed <code>: <text>".
std::string answer_text(const std::expected<std::optional<std::int64_t>, SqliteFailure>& answer) {
  if (!answer) return "failed " + std::to_string(answer.error().code) + ": " + answer.error().text;
  return *answer ? "row " + std::to_string(**answer) : "no row";
}

class SqliteSingleIntegerTest : public ::testing::Test {
 protected:
  SqliteSingleIntegerTest() {
    auto opened = sqlite_open(path, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, 1000);
    if (!opened) throw std::runtime_error(opened.error().text);
    connection = std::move(*opened);
    testing::SqlitePeek(path).exec("CREATE TABLE t (x); INSERT INTO t VALUES (4), (5)");
  }

  ovik_kl::testing::TempDir dir;
  std::string path = dir.file("single.db");
  SqliteConnection connection;
};

TEST_F(SqliteSingleIntegerTest, AnswersColumnZeroOfTheFirstRowOrNoRow) {
  EXPECT_EQ(answer_text(sqlite_single_integer(*connection, "SELECT count(*) FROM t")), "row 2");
  EXPECT_EQ(answer_text(sqlite_single_integer(*connection, "SELECT x FROM t ORDER BY x DESC")), "row 5");
  EXPECT_EQ(answer_text(sqlite_single_integer(*connection, "SELECT x FROM t WHERE x > 9")), "no row");
}

TEST_F(SqliteSingleIntegerTest, AStatementWithAParameterIsRefusedBeforeItRuns) {
  // Each would change the table if it stepped, with its parameter read as NULL.
  for (const char* sql : {"INSERT INTO t VALUES (?1) RETURNING 7", "INSERT INTO t VALUES (:x) RETURNING 7",
                          "DELETE FROM t WHERE ? IS NULL RETURNING 7"}) {
    EXPECT_EQ(answer_text(sqlite_single_integer(*connection, sql)),
              "failed " + std::to_string(SQLITE_RANGE) + ": column index out of range")
        << sql;
  }
  EXPECT_EQ(testing::SqlitePeek(path).rows("SELECT x FROM t ORDER BY x"), (std::vector<std::string>{"4", "5"}));
}

}  // namespace
}  // namespace zelto::store
