#pragma once
// Test support for the state database: a clock that reads what the test sets, and a
// second SQLite connection of the test's own to look behind the store, damage rows by
// hand and hold a database's lock.

#include <sqlite3.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "connectors/runner/platform/clock.hpp"

namespace zelto::testing {

class ManualClock final : public runner::Clock {
 public:
  explicit ManualClock(std::int64_t now_ms) : now_ms_(now_ms) {}
  std::int64_t now_ms() const override { return now_ms_.load(); }
  boost::asio::awaitable<void> sleep(std::chrono::milliseconds) const override { co_return; }
  void set(std::int64_t now_ms) { now_ms_.store(now_ms); }

 private:
  std::atomic<std::int64_t> now_ms_;
};

/// A connection of the test's own to a database file.
class SqlitePeek {
 public:
  explicit SqlitePeek(const std::filesystem::path& path) {
    if (sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr) != SQLITE_OK) {
      throw std::runtime_error("the test could not open " + path.string());
    }
  }
  ~SqlitePeek() { sqlite3_close_v2(db_); }
  SqlitePeek(const SqlitePeek&) = delete;
  SqlitePeek& operator=(const SqlitePeek&) = delete;

  /// Runs statements that answer no rows; throws with SQLite's text on failure.
  void exec(const std::string& sql) {
    char* message = nullptr;
    if (sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &message) != SQLITE_OK) {
      const std::string text = message != nullptr ? message : "?";
      sqlite3_free(message);
      throw std::runtime_error(sql + ": " + text);
    }
  }

  /// Every row of `sql`, each column as its text ("NULL" for NULL), joined by "|".
  std::vector<std::string> rows(const std::string& sql) {
    sqlite3_stmt* statement = nullptr;
    if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &statement, nullptr) != SQLITE_OK) {
      throw std::runtime_error(sql + ": " + sqlite3_errmsg(db_));
    }
    std::vector<std::string> out;
    int rc = 0;
    while ((rc = sqlite3_step(statement)) == SQLITE_ROW) {
      std::string row;
      for (int i = 0; i < sqlite3_column_count(statement); ++i) {
        if (i != 0) row += '|';
        const auto* text = sqlite3_column_text(statement, i);
        row += text != nullptr ? std::string(reinterpret_cast<const char*>(text)) : std::string("NULL");
      }
      out.push_back(std::move(row));
    }
    sqlite3_finalize(statement);
    if (rc != SQLITE_DONE) throw std::runtime_error(sql + ": " + sqlite3_errmsg(db_));
    return out;
  }

  /// The kv rows as "key|value|expires_at", in storage order.
  std::vector<std::string> kv_rows() { return rows("SELECT key, value, expires_at FROM kv"); }

  /// The value text stored under a key text, or none.
  std::optional<std::string> value_of(const std::string& key_text) {
    sqlite3_stmt* statement = nullptr;
    sqlite3_prepare_v2(db_, "SELECT value FROM kv WHERE key = ?1", -1, &statement, nullptr);
    sqlite3_bind_text(statement, 1, key_text.data(), static_cast<int>(key_text.size()), SQLITE_TRANSIENT);
    std::optional<std::string> value;
    if (sqlite3_step(statement) == SQLITE_ROW) {
      const auto* text = sqlite3_column_text(statement, 0);
      value.emplace(reinterpret_cast<const char*>(text), static_cast<std::size_t>(sqlite3_column_bytes(statement, 0)));
    }
    sqlite3_finalize(statement);
    return value;
  }

  /// Writes a row as another writer might have left it, replacing one under the key.
  void put_row(const std::string& key_text, const std::string& value_text,
               std::optional<std::int64_t> expires_at = std::nullopt) {
    sqlite3_stmt* statement = nullptr;
    sqlite3_prepare_v2(db_, "INSERT OR REPLACE INTO kv (key, value, expires_at) VALUES (?1, ?2, ?3)", -1, &statement, nullptr);
    sqlite3_bind_text(statement, 1, key_text.data(), static_cast<int>(key_text.size()), SQLITE_TRANSIENT);
    sqlite3_bind_text(statement, 2, value_text.data(), static_cast<int>(value_text.size()), SQLITE_TRANSIENT);
    if (expires_at) {
      sqlite3_bind_int64(statement, 3, *expires_at);
    } else {
      sqlite3_bind_null(statement, 3);
    }
    const int rc = sqlite3_step(statement);
    sqlite3_finalize(statement);
    if (rc != SQLITE_DONE) throw std::runtime_error(std::string("put_row: ") + sqlite3_errmsg(db_));
  }

 private:
  sqlite3* db_ = nullptr;
};

}  // namespace zelto::testing
