/*
 * Decides by the stored world mark whether a state database may be opened. check_state_db_tables
 * looks first, on a read-only connection of its own; open_state_db then goes on only if no mark
 * was found, check_world_mark only if the expected one was. open_kv_store runs after that
 * decision. open_state_db looks once more through read_store_mark, because a lock may have kept
 * the first look from seeing anything.
 */
#include "app/src/world/state_db_marks.hpp"

#include <sqlite3.h>
#include <sys/stat.h>

#include <cerrno>
#include <system_error>
#include <utility>

#include "app/src/lib/quoted_literal.hpp"
#include "app/src/store/sqlite_handle.hpp"
#include "kl/js/json.hpp"

namespace zelto::world {
namespace {

constexpr std::string_view kMarkReadPrefix = "the world's mark: ";

// The busy flag decides whether refuse_found_mark lets the opening go on, so just SQLITE_BUSY sets
// it; every other code counts as a database that cannot be read.
StateDbInspectionFailure inspection_failure(store::SqliteFailure failure) {
  return {failure.code == SQLITE_BUSY, std::move(failure.text)};
}

std::string mark_refusal(const Mark& mark, const std::filesystem::path& path) {
  return "Zelto will not open the settings database at " + path.string() + ": it was written in " +
         world_phrase(mark) +
         ", and opening it as yours would read a simulation's cursors and settings as your own. Nothing in it was "
         "changed.";
}

std::string not_prepared_with(const std::filesystem::path& path, std::string_view carries) {
  return "the settings database at " + path.string() + " is not the one this context was prepared with: it carries " +
         std::string(carries);
}

}  // namespace

StateDbInspection check_state_db_tables(const std::filesystem::path& path, std::chrono::milliseconds busy_timeout) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) {
    // A missing file holds no mark, which is an answer and not a failure. The read-only open below
    // cannot create the file, so without this test the own context could not start with a database
    // that does not exist yet. Other stat errors, such as a denied directory, stay failures.
    if (errno == ENOENT) return std::optional<Mark>();
    return std::unexpected(StateDbInspectionFailure{false, std::error_code(errno, std::system_category()).message()});
  }
  auto connection = store::sqlite_open(path.string(), SQLITE_OPEN_READONLY, static_cast<int>(busy_timeout.count()));
  if (!connection) return std::unexpected(inspection_failure(std::move(connection.error())));
  sqlite3& db = **connection;
  // These reads are what find a file that is not a readable SQLite database.
  auto others = store::sqlite_single_integer(
      db, "SELECT count(*) FROM sqlite_master WHERE type = 'table' AND name NOT LIKE 'sqlite_%' AND name != 'kv'");
  if (!others) return std::unexpected(inspection_failure(std::move(others.error())));
  auto kv_tables =
      store::sqlite_single_integer(db, "SELECT count(*) FROM sqlite_master WHERE type = 'table' AND name = 'kv'");
  if (!kv_tables) return std::unexpected(inspection_failure(std::move(kv_tables.error())));
  // Without a kv table the queries below would fail, so this case is answered as "no mark" before
  // they run.
  if (kv_tables->value_or(0) == 0) return std::optional<Mark>();
  auto rows = store::sqlite_single_integer(db, "SELECT count(*) FROM kv");
  if (!rows) return std::unexpected(inspection_failure(std::move(rows.error())));
  auto select = store::SqliteStatement::prepare(db, "SELECT value FROM kv WHERE key = ?1");
  if (!select) return std::unexpected(inspection_failure(std::move(select.error())));
  if (auto bound = select->bind_text(1, runner::kv_key_text(world_mark_key())); !bound) {
    return std::unexpected(inspection_failure(std::move(bound.error())));
  }
  auto row = select->step();
  if (!row) return std::unexpected(inspection_failure(std::move(row.error())));
  // A false step means that the query gave no row: the kv table is there but carries no mark.
  if (!*row) return std::optional<Mark>();
  auto mark = parse_mark_text(select->column_text(0));
  // A mark that is present but does not read is a failure, never "none". With busy false,
  // refuse_found_mark turns it into a refusal.
  if (!mark) return std::unexpected(StateDbInspectionFailure{false, std::string(kMarkReadPrefix) + mark.error()});
  return std::optional<Mark>(std::move(*mark));
}

std::optional<std::string> refuse_found_mark(const StateDbInspection& inspection, const std::filesystem::path& path) {
  if (!inspection) {
    // Letting a busy database through relies on the caller looking again after opening, as
    // open_state_db does with read_store_mark. A caller without that second look would miss a
    // mark.
    if (inspection.error().busy) return std::nullopt;
    return "Zelto will not open the settings database at " + path.string() + ": it cannot be read (" +
           inspection.error().text +
           "): a world's mark might be there, and reading it as a person's own without checking is not safe";
  }
  // There are two layers here: `*inspection` is the optional, which may be empty, and
  // `**inspection` is the mark itself.
  if (!*inspection) return std::nullopt;
  return mark_refusal(**inspection, path);
}

// Unlike check_state_db_tables, this reads through the store's own open connection and has no busy
// flag: a lock that outlasts the wait is a failure text like any other.
std::expected<std::optional<Mark>, std::string> read_store_mark(store::StateDb& db) {
  auto text = store::kv_store_get_text(db, world_mark_key());
  if (!text) return std::unexpected(std::move(text.error()));
  if (!*text) return std::optional<Mark>();
  // What is no JSON at all fails as any kv value would; the mark's own reader then
  // also refuses a key given twice, which the value reader folds away.
  if (auto value = ovik_kl::js::parse_json(**text); !value) {
    return std::unexpected(std::string(store::kCorruptKvValue) + value.error());
  }
  auto mark = parse_mark_text(**text);
  if (!mark) return std::unexpected(std::string(kMarkReadPrefix) + mark.error());
  return std::optional<Mark>(std::move(*mark));
}

std::expected<std::unique_ptr<store::StateDb>, StateDbOpenFailure> open_state_db(const std::filesystem::path& path,
                                                                                 store::KvStoreOptions options) {
  // The time-out is read from `options` here, before the options are moved into open_kv_store.
  const auto inspection = check_state_db_tables(path, options.busy_timeout);
  if (auto refusal = refuse_found_mark(inspection, path)) {
    return std::unexpected(StateDbOpenFailure{StateDbOpenFailure::Kind::refused, std::move(*refusal)});
  }
  auto db = store::open_kv_store(path, std::move(options));
  if (!db) return std::unexpected(StateDbOpenFailure{StateDbOpenFailure::Kind::failed, std::move(db.error())});
  auto mark = read_store_mark(**db);
  if (!mark) return std::unexpected(StateDbOpenFailure{StateDbOpenFailure::Kind::failed, std::move(mark.error())});
  // Returning here destroys `db`, so the caller never receives a store in which a mark was found.
  if (*mark) return std::unexpected(StateDbOpenFailure{StateDbOpenFailure::Kind::refused, mark_refusal(**mark, path)});
  return std::move(*db);
}

std::expected<std::unique_ptr<store::StateDb>, std::string> check_world_mark(const std::filesystem::path& path,
                                                                             const Mark& expected,
                                                                             store::KvStoreOptions options) {
  const auto inspection = check_state_db_tables(path, options.busy_timeout);
  if (!inspection) {
    // A busy database ends in an error here, where the own context would go on: the mark has to be
    // seen before the opening, and no second look follows.
    const std::string detail = inspection.error().busy ? "it is locked by another process" : inspection.error().text;
    return std::unexpected("the settings database at " + path.string() + " cannot be read: " + detail);
  }
  // A missing file also lands here, since the inspection answers "none" for it; a simulated
  // context's database must therefore exist, with its mark, before this call.
  if (!*inspection) return std::unexpected(not_prepared_with(path, "no world's mark"));
  const Mark& stored = **inspection;
  // All seven values are compared, but the message names just the world's sim and as_of_iso. A
  // database that differs only in its seed, say 7 instead of 8, is refused with a text showing the
  // same sim and moment that the context has.
  if (stored != expected) {
    std::string carries = "the mark of ";
    carries += lib::quoted_literal(stored.world.sim);
    carries += " up to ";
    carries += stored.as_of_iso;
    return std::unexpected(not_prepared_with(path, carries));
  }
  return store::open_kv_store(path, std::move(options));
}

}  // namespace zelto::world
