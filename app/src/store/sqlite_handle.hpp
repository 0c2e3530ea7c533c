#pragma once
// The few SQLite pieces the state database and its inspection share: an owned
// connection, a prepared statement that finalises itself, and the library's error
// text. Statements are prepared per call; nothing is cached.

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

struct sqlite3;
struct sqlite3_stmt;

namespace zelto::store {

struct SqliteConnectionCloser {
  void operator()(sqlite3* connection) const;
};
/// An open connection, closed when dropped.
using SqliteConnection = std::unique_ptr<sqlite3, SqliteConnectionCloser>;

/// SQLite's text for the last failure on `connection`.
std::string sqlite_error_text(sqlite3& connection);

/// A failure of one SQLite call: the library's text and its primary result code (so a
/// caller can tell SQLITE_BUSY from the rest).
struct SqliteFailure {
  std::string text;
  int code = 0;
};

/// Opens `path` with `flags` and sets the busy time-out. The failure carries SQLite's
/// text for the open.
std::expected<SqliteConnection, SqliteFailure> sqlite_open(const std::string& path, int flags,
                                                           int busy_timeout_ms);

/// Runs `sql`, which takes no parameters and answers no row.
std::expected<void, SqliteFailure> sqlite_execute(sqlite3& connection, const char* sql);

class SqliteStatement {
 public:
  /// Prepares `sql` on `connection`.
  static std::expected<SqliteStatement, SqliteFailure> prepare(sqlite3& connection, std::string_view sql);

  SqliteStatement(SqliteStatement&& other) noexcept;
  SqliteStatement& operator=(SqliteStatement&&) = delete;
  SqliteStatement(const SqliteStatement&) = delete;
  ~SqliteStatement();

  // Parameters count from 1. Binding copies the text, so the argument may go away
  // before the statement runs.
  std::expected<void, SqliteFailure> bind_text(int index, std::string_view text);
  std::expected<void, SqliteFailure> bind_int64(int index, std::int64_t value);
  std::expected<void, SqliteFailure> bind_null(int index);
  /// How many parameters the statement declares (the largest index, for ?NNN).
  int parameter_count() const;

  /// Steps once: true with a row to read, false when the statement is done.
  std::expected<bool, SqliteFailure> step();

  // Columns of the current row count from 0.
  bool column_is_null(int index) const;
  /// The column's type (SQLITE_INTEGER, SQLITE_TEXT, ...).
  int column_type(int index) const;
  /// The column as text; empty for NULL.
  std::string column_text(int index) const;
  std::int64_t column_int64(int index) const;

 private:
  SqliteStatement(sqlite3& connection, sqlite3_stmt* statement) : connection_(&connection), statement_(statement) {}
  SqliteFailure failure(int code) const;

  sqlite3* connection_;
  sqlite3_stmt* statement_;
};

/// The single integer of a query without parameters (a count), or none when it
/// answers no row. A statement that declares a parameter is refused with SQLite's
/// range error (SQLITE_RANGE) before it steps: run as it is, the parameter would read
/// as NULL and the query would answer as if it had been asked something else.
std::expected<std::optional<std::int64_t>, SqliteFailure> sqlite_single_integer(sqlite3& connection,
                                                                                 std::string_view sql);

}  // namespace zelto::store
