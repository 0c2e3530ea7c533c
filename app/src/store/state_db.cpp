#include "app/src/store/state_db.hpp"

#include <sqlite3.h>
#include <sys/stat.h>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <exception>
#include <limits>
#include <system_error>
#include <utility>

#include "app/src/store/sqlite_handle.hpp"
#include "kl/js/compact_json.hpp"
#include "kl/js/json.hpp"

namespace zelto::store {
namespace {

using Statements = std::function<std::expected<void, std::string>(sqlite3&)>;

std::string system_error_text(int error) { return std::error_code(error, std::system_category()).message(); }

/// Creates every missing folder of `folder`, top down, each with mode 0700 (the umask
/// can only take bits away). Folders that exist keep their modes.
std::expected<void, std::string> create_private_folders(const std::filesystem::path& folder) {
  std::vector<std::filesystem::path> missing;
  for (std::filesystem::path at = folder; !at.empty(); at = at.parent_path()) {
    struct stat info {};
    if (::stat(at.c_str(), &info) == 0) {
      if (!S_ISDIR(info.st_mode)) return std::unexpected("create store dir: " + system_error_text(ENOTDIR));
      break;
    }
    if (errno != ENOENT) return std::unexpected("create store dir: " + system_error_text(errno));
    missing.push_back(at);
    if (at == at.parent_path()) break;
  }
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    // Another process may make the same folder meanwhile; that one is as good.
    if (::mkdir(it->c_str(), 0700) != 0 && errno != EEXIST) {
      return std::unexpected("create store dir: " + system_error_text(errno));
    }
  }
  return {};
}

/// Creates the database file with mode 0600 when it is missing, so that SQLite never
/// creates it with the umask's wider mode. An existing file (or anything else at the
/// path) is left for SQLite to open or refuse.
std::expected<void, std::string> create_private_file(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd >= 0) {
    ::close(fd);
    return {};
  }
  if (errno == EEXIST) return {};
  return std::unexpected("open store: " + system_error_text(errno));
}

std::expected<std::optional<std::int64_t>, std::string> read_expiry(const SqliteStatement& row, int column) {
  switch (row.column_type(column)) {
    case SQLITE_NULL: return std::optional<std::int64_t>();
    case SQLITE_INTEGER: return std::optional<std::int64_t>(row.column_int64(column));
    default:
      // A hand-written expiry that is no integer: neither "never" nor a moment.
      return std::unexpected(std::string("the kv row's expires_at is not an integer"));
  }
}

bool is_expired(std::optional<std::int64_t> expires_at, std::int64_t now) {
  return expires_at.has_value() && *expires_at <= now;
}

/// The key segments of a stored key text, or none when it is not a JSON array of texts.
std::optional<runner::StateKey> parse_key_text(std::string_view text) {
  auto value = ovik_kl::js::parse_json(text);
  if (!value || !value->is_array()) return std::nullopt;
  runner::StateKey key;
  key.reserve(value->get_array().size());
  for (const auto& segment : value->get_array()) {
    if (!segment.is_string()) return std::nullopt;
    key.emplace_back(segment.get_string());
  }
  return key;
}

bool has_prefix(const runner::StateKey& key, const runner::StateKey& prefix) {
  if (key.size() <= prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    if (key[i] != prefix[i]) return false;
  }
  return true;
}

std::int64_t saturating_sum(std::int64_t now, std::int64_t delta) {
  std::int64_t sum = 0;
  if (__builtin_add_overflow(now, delta, &sum)) {
    return delta > 0 ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
  }
  return sum;
}

/// Marks the lock poisoned when the statements leave by an exception.
class PoisonOnUnwind {
 public:
  explicit PoisonOnUnwind(bool& poisoned) : poisoned_(poisoned), exceptions_(std::uncaught_exceptions()) {}
  PoisonOnUnwind(const PoisonOnUnwind&) = delete;
  PoisonOnUnwind& operator=(const PoisonOnUnwind&) = delete;
  ~PoisonOnUnwind() {
    if (std::uncaught_exceptions() > exceptions_) poisoned_ = true;
  }

 private:
  bool& poisoned_;
  int exceptions_;
};

}  // namespace

StateDb::StateDb(std::shared_ptr<const runner::Clock> clock)
    : clock_(clock ? std::move(clock) : runner::system_clock()) {}

StateDb::~StateDb() { SqliteConnection closing(connection_); }

bool StateDb::has_connection() const {
  const std::lock_guard lock(mutex_);
  return connection_ != nullptr;
}

std::expected<std::unique_ptr<StateDb>, std::string> open_kv_store(const std::filesystem::path& path,
                                                                   KvStoreOptions options) {
  if (path.has_parent_path()) {
    if (auto made = create_private_folders(path.parent_path()); !made) return std::unexpected(std::move(made.error()));
  }
  if (auto made = create_private_file(path); !made) return std::unexpected(std::move(made.error()));
  auto connection =
      sqlite_open(path.string(), SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX,
                  static_cast<int>(options.busy_timeout.count()));
  if (!connection) return std::unexpected("open store: " + connection.error().text);
  const std::string create(kCreateKvTable);
  if (auto created = sqlite_execute(**connection, create.c_str()); !created) {
    return std::unexpected("create kv: " + created.error().text);
  }
  auto db = std::make_unique<StateDb>(std::move(options.clock));
  db->connection_ = connection->release();
  return db;
}

std::expected<void, std::string> lock_state_db(StateDb& db, const Statements& statements) {
  const std::lock_guard lock(db.mutex_);
  if (db.poisoned_) return std::unexpected(std::string(kStoreLockPoisoned));
  if (db.connection_ == nullptr) return std::unexpected(std::string(kNobodySignedIn));
  const PoisonOnUnwind guard(db.poisoned_);
  return statements(*db.connection_);
}

std::expected<std::optional<std::string>, std::string> kv_store_get_text(StateDb& db, const runner::StateKey& key) {
  const std::string key_text = runner::kv_key_text(key);
  const std::int64_t now = db.clock().now_ms();
  std::optional<std::string> found;
  auto ran = lock_state_db(db, [&](sqlite3& connection) -> std::expected<void, std::string> {
    std::optional<std::int64_t> expires_at;
    {
      auto select = SqliteStatement::prepare(connection, "SELECT value, expires_at FROM kv WHERE key = ?1");
      if (!select) return std::unexpected(std::move(select.error().text));
      if (auto bound = select->bind_text(1, key_text); !bound) return std::unexpected(std::move(bound.error().text));
      auto row = select->step();
      if (!row) return std::unexpected(std::move(row.error().text));
      if (!*row) return {};
      auto expiry = read_expiry(*select, 1);
      if (!expiry) return std::unexpected(std::move(expiry.error()));
      expires_at = *expiry;
      if (!is_expired(expires_at, now)) {
        found = select->column_text(0);
        return {};
      }
    }
    // Another writer may have renewed the row since the read; only a row that is still
    // expired goes.
    auto remove = SqliteStatement::prepare(
        connection, "DELETE FROM kv WHERE key = ?1 AND expires_at IS NOT NULL AND expires_at <= ?2");
    if (!remove) return std::unexpected(std::move(remove.error().text));
    if (auto bound = remove->bind_text(1, key_text); !bound) return std::unexpected(std::move(bound.error().text));
    if (auto bound = remove->bind_int64(2, now); !bound) return std::unexpected(std::move(bound.error().text));
    if (auto done = remove->step(); !done) return std::unexpected(std::move(done.error().text));
    return {};
  });
  if (!ran) return std::unexpected(std::move(ran.error()));
  return found;
}

std::expected<std::optional<boost::json::value>, std::string> kv_store_get(StateDb& db, const runner::StateKey& key) {
  auto text = kv_store_get_text(db, key);
  if (!text) return std::unexpected(std::move(text.error()));
  if (!*text) return std::optional<boost::json::value>();
  auto value = runner::read_stored_value(**text);
  if (!value) return std::unexpected(std::move(value.error()));
  return std::optional<boost::json::value>(std::move(*value));
}

std::expected<void, std::string> kv_store_set(StateDb& db, const runner::StateKey& key, const boost::json::value& value,
                                              std::optional<std::int64_t> expire_in_ms) {
  const std::string key_text = runner::kv_key_text(key);
  const std::string value_text = ovik_kl::js::compact_json_text(value);
  std::optional<std::int64_t> expires_at;
  if (expire_in_ms) expires_at = saturating_sum(db.clock().now_ms(), *expire_in_ms);
  return lock_state_db(db, [&](sqlite3& connection) -> std::expected<void, std::string> {
    // An upsert, never INSERT OR REPLACE: replacing deletes the row and inserts a new
    // one, which moves it in the table's order.
    auto upsert = SqliteStatement::prepare(connection,
                                           "INSERT INTO kv (key, value, expires_at) VALUES (?1, ?2, ?3) "
                                           "ON CONFLICT(key) DO UPDATE SET value = ?2, expires_at = ?3");
    if (!upsert) return std::unexpected(std::move(upsert.error().text));
    if (auto bound = upsert->bind_text(1, key_text); !bound) return std::unexpected(std::move(bound.error().text));
    if (auto bound = upsert->bind_text(2, value_text); !bound) return std::unexpected(std::move(bound.error().text));
    auto bound = expires_at ? upsert->bind_int64(3, *expires_at) : upsert->bind_null(3);
    if (!bound) return std::unexpected(std::move(bound.error().text));
    if (auto done = upsert->step(); !done) return std::unexpected(std::move(done.error().text));
    return {};
  });
}

std::expected<std::vector<KvEntry>, std::string> kv_store_list(StateDb& db, const runner::StateKey& prefix) {
  const std::int64_t now = db.clock().now_ms();
  // The rows' texts are copied out under the lock and parsed after it, so the lock is
  // held for the statement alone.
  struct RawRow {
    std::string key;
    std::string value;
  };
  std::vector<RawRow> rows;
  auto ran = lock_state_db(db, [&](sqlite3& connection) -> std::expected<void, std::string> {
    // No ORDER BY: the entries come in the order SQLite keeps the rows.
    auto select = SqliteStatement::prepare(connection, "SELECT key, value, expires_at FROM kv");
    if (!select) return std::unexpected(std::move(select.error().text));
    while (true) {
      auto row = select->step();
      if (!row) return std::unexpected(std::move(row.error().text));
      if (!*row) return {};
      auto expiry = read_expiry(*select, 2);
      if (!expiry) return std::unexpected(std::move(expiry.error()));
      if (is_expired(*expiry, now) || select->column_is_null(0)) continue;
      rows.push_back({select->column_text(0), select->column_text(1)});
    }
  });
  if (!ran) return std::unexpected(std::move(ran.error()));
  std::vector<KvEntry> entries;
  for (auto& row : rows) {
    auto key = parse_key_text(row.key);
    if (!key || !has_prefix(*key, prefix)) continue;
    auto value = runner::read_stored_value(row.value);
    if (!value) continue;
    entries.push_back({std::move(*key), std::move(*value)});
  }
  return entries;
}

std::expected<std::optional<boost::json::value>, std::string> kv_store_take(StateDb& db, const runner::StateKey& key) {
  const std::string key_text = runner::kv_key_text(key);
  const std::int64_t now = db.clock().now_ms();
  std::optional<std::string> taken;
  auto ran = lock_state_db(db, [&](sqlite3& connection) -> std::expected<void, std::string> {
    // One statement, so two takes of one key never both receive the value.
    auto take = SqliteStatement::prepare(connection, "DELETE FROM kv WHERE key = ?1 RETURNING value, expires_at");
    if (!take) return std::unexpected(std::move(take.error().text));
    if (auto bound = take->bind_text(1, key_text); !bound) return std::unexpected(std::move(bound.error().text));
    auto row = take->step();
    if (!row) return std::unexpected(std::move(row.error().text));
    if (!*row) return {};
    auto expiry = read_expiry(*take, 1);
    std::string value_text = take->column_text(0);
    // The statement is run to its end, so the delete is complete before the lock goes.
    while (true) {
      auto more = take->step();
      if (!more) return std::unexpected(std::move(more.error().text));
      if (!*more) break;
    }
    if (!expiry) return std::unexpected(std::move(expiry.error()));
    if (!is_expired(*expiry, now)) taken = std::move(value_text);
    return {};
  });
  if (!ran) return std::unexpected(std::move(ran.error()));
  if (!taken) return std::optional<boost::json::value>();
  auto value = runner::read_stored_value(*taken);
  if (!value) return std::unexpected(std::move(value.error()));
  return std::optional<boost::json::value>(std::move(*value));
}

std::expected<void, std::string> kv_store_delete(StateDb& db, const runner::StateKey& key) {
  const std::string key_text = runner::kv_key_text(key);
  return lock_state_db(db, [&](sqlite3& connection) -> std::expected<void, std::string> {
    auto remove = SqliteStatement::prepare(connection, "DELETE FROM kv WHERE key = ?1");
    if (!remove) return std::unexpected(std::move(remove.error().text));
    if (auto bound = remove->bind_text(1, key_text); !bound) return std::unexpected(std::move(bound.error().text));
    if (auto done = remove->step(); !done) return std::unexpected(std::move(done.error().text));
    return {};
  });
}

std::expected<void, std::string> install_state_db(StateDb& holder, StateDb& fresh) {
  SqliteConnection incoming;
  bool fresh_poisoned = false;
  {
    const std::lock_guard lock(fresh.mutex_);
    incoming.reset(std::exchange(fresh.connection_, nullptr));
    fresh_poisoned = fresh.poisoned_;
  }
  // A poisoned fresh handle may hold a connection in any state; it is closed, not kept.
  if (fresh_poisoned) return std::unexpected(std::string(kStoreLockPoisoned));
  const std::lock_guard lock(holder.mutex_);
  if (holder.poisoned_) return std::unexpected(std::string(kStoreLockPoisoned));
  // The earlier account's connection is closed before the lock goes, so nobody meets it.
  SqliteConnection earlier(std::exchange(holder.connection_, incoming.release()));
  return {};
}

void close_state_db(StateDb& holder) {
  const std::lock_guard lock(holder.mutex_);
  SqliteConnection closing(std::exchange(holder.connection_, nullptr));
}

}  // namespace zelto::store
