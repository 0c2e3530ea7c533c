#pragma once
// The per-account state database: one SQLite file, `zelto-state.db`, holding the table
// `kv` of small settings and progress records (the runner's source state, the agent
// switch, the web page's settings, the world mark). A key is a list of text segments
// stored as its key text (`runner::kv_key_text`); a value is its compact JSON text; a
// row may carry an expiry in epoch milliseconds and counts as gone from that moment on.
//
// `StateDb` guards one connection with a lock. The program keeps one shared `StateDb`,
// the holder, for its whole life: the account code opens an account's file into a
// fresh `StateDb` and moves its connection into the holder with `install_state_db`;
// `close_state_db` empties it again. Every operation blocks (run it on the blocking
// pool, never on a worker of the asynchronous runtime) and answers its result or one
// error text.

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/value.hpp>

#include "connectors/runner/platform/clock.hpp"
#include "connectors/runner/state_store.hpp"

struct sqlite3;

namespace zelto::store {

/// The state database's file name inside an account folder.
inline constexpr std::string_view kStateDbFileName = "zelto-state.db";

/// Every operation on a `StateDb` without a connection answers this.
inline constexpr std::string_view kNobodySignedIn = "Nobody is signed in.";
/// Every operation on a poisoned `StateDb` (but `close_state_db`) answers this.
inline constexpr std::string_view kStoreLockPoisoned = "store lock poisoned";
/// Prefix of the answer for a stored value that is not JSON (the state store's).
using runner::kCorruptKvValue;

/// How long a statement waits for another connection's lock before it fails busy.
inline constexpr std::chrono::milliseconds kStateDbBusyTimeout{5000};

/// The statement that makes the table, byte for byte.
inline constexpr std::string_view kCreateKvTable =
    "CREATE TABLE IF NOT EXISTS kv (key TEXT PRIMARY KEY, value TEXT NOT NULL, expires_at INTEGER)";

/// How `open_kv_store` opens. The defaults are the program's; tests give their own
/// clock, and a shorter busy time-out where they make a database busy on purpose.
struct KvStoreOptions {
  std::shared_ptr<const runner::Clock> clock = nullptr;  // none: the system clock
  std::chrono::milliseconds busy_timeout = kStateDbBusyTimeout;
};

/// One state database handle: a time source and an optional connection under a lock.
/// Not copyable or movable; share the holder by `std::shared_ptr`.
class StateDb {
 public:
  /// A handle without a connection (the holder at start-up). The clock is the system
  /// clock unless another is given.
  explicit StateDb(std::shared_ptr<const runner::Clock> clock = nullptr);
  ~StateDb();
  StateDb(const StateDb&) = delete;
  StateDb& operator=(const StateDb&) = delete;

  /// The time source: epoch milliseconds, never negative.
  const runner::Clock& clock() const { return *clock_; }
  /// Whether a connection is held right now.
  bool has_connection() const;

 private:
  friend std::expected<void, std::string> lock_state_db(StateDb& db,
                                                        const std::function<std::expected<void, std::string>(sqlite3&)>& statements);
  friend std::expected<std::unique_ptr<StateDb>, std::string> open_kv_store(const std::filesystem::path& path,
                                                                            KvStoreOptions options);
  friend std::expected<void, std::string> install_state_db(StateDb& holder, StateDb& fresh);
  friend void close_state_db(StateDb& holder);

  std::shared_ptr<const runner::Clock> clock_;
  mutable std::mutex mutex_;
  bool poisoned_ = false;
  sqlite3* connection_ = nullptr;
};

/// One live row of `kv_store_list`.
struct KvEntry {
  runner::StateKey key;
  boost::json::value value;
};

/// Opens (creating when missing) the database file at `path`, with the table. Missing
/// parent folders are made with mode 0700 and a missing file with mode 0600 before
/// SQLite opens it (SQLite gives its journal files the file's mode); the process umask
/// is never changed. Failures: "create store dir: " + the system's text, "open store: "
/// + SQLite's (or the system's) text, "create kv: " + SQLite's text. No other statement
/// or pragma runs: the journal mode and everything else stay SQLite's defaults.
std::expected<std::unique_ptr<StateDb>, std::string> open_kv_store(const std::filesystem::path& path,
                                                                   KvStoreOptions options = {});

/// The step every kv operation runs its statements in: takes the lock; answers
/// `kStoreLockPoisoned` when the lock is poisoned and `kNobodySignedIn` without a
/// connection; otherwise runs `statements` with the connection and answers what they
/// answer. When `statements` throws, the lock is poisoned and the exception goes on.
/// Read the clock before calling it, never inside.
std::expected<void, std::string> lock_state_db(StateDb& db,
                                               const std::function<std::expected<void, std::string>(sqlite3&)>& statements);

/// The value under `key`: none when absent. An expired row answers none and is deleted
/// (only while it is still expired); a value that is not JSON answers
/// `kCorruptKvValue` + the parser's text and stays.
std::expected<std::optional<boost::json::value>, std::string> kv_store_get(StateDb& db, const runner::StateKey& key);

/// `kv_store_get` without the parse: the stored value text, for readers with rules of
/// their own (the world mark refuses a repeated key, which the value reader folds).
std::expected<std::optional<std::string>, std::string> kv_store_get_text(StateDb& db, const runner::StateKey& key);

/// Writes `value` under `key`, replacing value and expiry of an existing row in place
/// (the row keeps its place in `kv_store_list`'s order). With `expire_in_ms` the row
/// expires at now + `expire_in_ms`, the sum held to the signed 64-bit range; without it
/// the row never expires.
std::expected<void, std::string> kv_store_set(StateDb& db, const runner::StateKey& key, const boost::json::value& value,
                                              std::optional<std::int64_t> expire_in_ms = std::nullopt);

/// Every live row whose key starts with `prefix` and has more segments than it, in the
/// order SQLite returns the rows. Rows with a key or a value that does not parse are
/// left out; expired rows are left out and stay.
std::expected<std::vector<KvEntry>, std::string> kv_store_list(StateDb& db, const runner::StateKey& prefix);

/// Deletes the row under `key` in one statement and answers its value: none when there
/// was no row or it had expired; `kCorruptKvValue` + the parser's text when the value
/// is not JSON (the row is gone all the same).
std::expected<std::optional<boost::json::value>, std::string> kv_store_take(StateDb& db, const runner::StateKey& key);

/// Deletes the row under `key`; succeeds whether or not there was one.
std::expected<void, std::string> kv_store_delete(StateDb& db, const runner::StateKey& key);

/// Moves `fresh`'s connection into `holder`, closing the holder's earlier one; `fresh`
/// is left without a connection and the holder keeps its own clock. A poisoned `fresh`
/// or holder answers `kStoreLockPoisoned`, and the fresh connection is closed.
std::expected<void, std::string> install_state_db(StateDb& holder, StateDb& fresh);

/// Closes and drops the holder's connection, poisoned or not.
void close_state_db(StateDb& holder);

}  // namespace zelto::store
