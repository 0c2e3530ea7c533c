/*
 * Wraps the SQLite C calls in owning types and turns their result codes into `std::expected`. A
 * connection comes from `sqlite_open`; statements are then prepared on it, bound, stepped and read
 * column by column. Each statement keeps a plain pointer to its connection, so the connection has
 * to outlive it. Error texts are fetched straight after the failing call, since a later call on
 * the same connection can replace them.
 */
#include "app/src/store/sqlite_handle.hpp"

#include <sqlite3.h>

#include <utility>

namespace zelto::store {

void SqliteConnectionCloser::operator()(sqlite3* connection) const {
  // Every statement is finalised before its connection goes, so v2 never has to defer.
  sqlite3_close_v2(connection);
}

// SQLite owns the returned text and may overwrite it on the next call, so it is copied into a
// string here.
std::string sqlite_error_text(sqlite3& connection) { return sqlite3_errmsg(&connection); }

std::expected<SqliteConnection, SqliteFailure> sqlite_open(const std::string& path, int flags,
                                                           int busy_timeout_ms) {
  sqlite3* raw = nullptr;
  const int rc = sqlite3_open_v2(path.c_str(), &raw, flags, nullptr);
  // SQLite can hand back a handle even when the open fails. Taking ownership before the check
  // closes it on the failure path too, after its text has been copied.
  SqliteConnection connection(raw);
  if (rc != SQLITE_OK) {
    // Without a handle (out of memory) SQLite has no message of its own to give.
    std::string text = raw != nullptr ? sqlite_error_text(*raw) : std::string(sqlite3_errstr(rc));
    // The low byte is the primary code. An extended code such as 517 (SQLITE_BUSY_SNAPSHOT, 2 *
    // 256 + 5) becomes 5, SQLITE_BUSY, so callers can compare with the primary codes alone.
    return std::unexpected(SqliteFailure{std::move(text), rc & 0xFF});
  }
  // Lets a call wait up to this many milliseconds for a lock before it gives SQLITE_BUSY.
  sqlite3_busy_timeout(connection.get(), busy_timeout_ms);
  return connection;
}

// `sql` may hold several statements separated by semicolons. They run in order and stop at the
// first error; earlier ones keep their effect unless a transaction around them is rolled back.
std::expected<void, SqliteFailure> sqlite_execute(sqlite3& connection, const char* sql) {
  const int rc = sqlite3_exec(&connection, sql, nullptr, nullptr, nullptr);
  if (rc != SQLITE_OK) return std::unexpected(SqliteFailure{sqlite_error_text(connection), rc & 0xFF});
  return {};
}

std::expected<SqliteStatement, SqliteFailure> SqliteStatement::prepare(sqlite3& connection, std::string_view sql) {
  sqlite3_stmt* statement = nullptr;
  const int rc =
      sqlite3_prepare_v2(&connection, sql.data(), static_cast<int>(sql.size()), &statement, nullptr);
  if (rc != SQLITE_OK) {
    sqlite3_finalize(statement);
    return std::unexpected(SqliteFailure{sqlite_error_text(connection), rc & 0xFF});
  }
  return SqliteStatement(connection, statement);
}

// Emptying the source leaves one owner, so the statement is finalised once. `prepare` relies on
// this when it moves its result into the `expected`.
SqliteStatement::SqliteStatement(SqliteStatement&& other) noexcept
    : connection_(other.connection_), statement_(std::exchange(other.statement_, nullptr)) {}

// Finalising a null pointer does nothing, which covers a moved-from statement.
SqliteStatement::~SqliteStatement() { sqlite3_finalize(statement_); }

SqliteFailure SqliteStatement::failure(int code) const {
  return SqliteFailure{sqlite_error_text(*connection_), code & 0xFF};
}

std::expected<void, SqliteFailure> SqliteStatement::bind_text(int index, std::string_view text) {
  // With an explicit length, zero bytes inside the text are kept. SQLITE_TRANSIENT makes SQLite
  // take its own copy before the call returns.
  const int rc = sqlite3_bind_text64(statement_, index, text.data(), text.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
  if (rc != SQLITE_OK) return std::unexpected(failure(rc));
  return {};
}

std::expected<void, SqliteFailure> SqliteStatement::bind_int64(int index, std::int64_t value) {
  const int rc = sqlite3_bind_int64(statement_, index, value);
  if (rc != SQLITE_OK) return std::unexpected(failure(rc));
  return {};
}

std::expected<void, SqliteFailure> SqliteStatement::bind_null(int index) {
  const int rc = sqlite3_bind_null(statement_, index);
  if (rc != SQLITE_OK) return std::unexpected(failure(rc));
  return {};
}

// Running out of rows is an ordinary answer, not a failure, so a caller can loop while the result
// holds true.
std::expected<bool, SqliteFailure> SqliteStatement::step() {
  const int rc = sqlite3_step(statement_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  return std::unexpected(failure(rc));
}

int SqliteStatement::parameter_count() const { return sqlite3_bind_parameter_count(statement_); }

bool SqliteStatement::column_is_null(int index) const { return column_type(index) == SQLITE_NULL; }

// Ask for the type before reading the column in another form: once SQLite has converted a value,
// the type it reports is undefined.
int SqliteStatement::column_type(int index) const { return sqlite3_column_type(statement_, index); }

std::string SqliteStatement::column_text(int index) const {
  const auto* text = sqlite3_column_text(statement_, index);
  if (text == nullptr) return {};
  // Asked after the text, so the length is that of the text form.
  const int length = sqlite3_column_bytes(statement_, index);
  return std::string(reinterpret_cast<const char*>(text), static_cast<std::size_t>(length));
}

// NULL reads as 0, so use `column_is_null` first where the difference matters.
std::int64_t SqliteStatement::column_int64(int index) const { return sqlite3_column_int64(statement_, index); }

std::expected<std::optional<std::int64_t>, SqliteFailure> sqlite_single_integer(sqlite3& connection,
                                                                                 std::string_view sql) {
  auto statement = SqliteStatement::prepare(connection, sql);
  if (!statement) return std::unexpected(std::move(statement.error()));
  if (statement->parameter_count() > 0) {
    // No SQLite call has failed at this point, so the connection has no matching message; the text
    // comes from the code itself.
    return std::unexpected(SqliteFailure{sqlite3_errstr(SQLITE_RANGE), SQLITE_RANGE});
  }
  auto row = statement->step();
  if (!row) return std::unexpected(std::move(row.error()));
  if (!*row) return std::optional<std::int64_t>();
  // Only the first column of the first row is read. A query whose single row holds NULL gives 0
  // here, while one without a row gives none.
  return std::optional<std::int64_t>(statement->column_int64(0));
}

}  // namespace zelto::store
