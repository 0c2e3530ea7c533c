#pragma once
// The world-mark checks of a state database: the own context never opens one that
// carries a mark, or one whose mark cannot be read; a simulated context opens its
// database only when it carries exactly the context's own mark. Every check reads the
// file at the moment it is called and keeps nothing.

#include <chrono>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "app/src/store/state_db.hpp"
#include "app/src/world/mark.hpp"

namespace zelto::world {

/// Why an inspection found nothing: SQLite reported the database busy past the busy
/// time-out, or another failure with its text.
struct StateDbInspectionFailure {
  bool busy = false;
  std::string text;
};

/// The inspection's answer: the stored mark, or none when the file is missing, has no
/// kv table or no mark row.
using StateDbInspection = std::expected<std::optional<Mark>, StateDbInspectionFailure>;

/// Inspects the file at `path` on a read-only connection of its own (never through a
/// `StateDb`, so it takes no `StateDb` lock) that waits `busy_timeout` for another
/// connection's lock. The mark row's expiry is not looked at. A mark that does not
/// read fails with "the world's mark: " + the reader's text.
StateDbInspection check_state_db_tables(const std::filesystem::path& path,
                                        std::chrono::milliseconds busy_timeout = store::kStateDbBusyTimeout);

/// The refusal text for the own context: for a failure other than busy, the
/// "cannot be read" sentence; for a mark, the "it was written in" sentence; nothing
/// for no mark or busy (the opening looks again through its own connection).
std::optional<std::string> refuse_found_mark(const StateDbInspection& inspection, const std::filesystem::path& path);

/// The mark of an open database through the kv table: none when absent (an expired
/// row reads as absent and is removed); the store's failure text as it is; a value that
/// does not read as a mark fails with "the world's mark: " + the reader's text.
std::expected<std::optional<Mark>, std::string> read_store_mark(store::StateDb& db);

/// Why the own context's state database was not opened.
struct StateDbOpenFailure {
  enum class Kind {
    /// It carries a mark, or a mark might be there and cannot be read. Nothing in the
    /// file was changed.
    refused,
    /// It could not be opened.
    failed,
  };
  Kind kind = Kind::failed;
  std::string text;

  friend bool operator==(const StateDbOpenFailure&, const StateDbOpenFailure&) = default;
};

/// Opens the own context's state database at `path` after the inspection: refused when
/// it finds a mark or cannot read the file; then `open_kv_store`, and a second look for
/// a mark through the new connection (which catches one a busy inspection missed).
std::expected<std::unique_ptr<store::StateDb>, StateDbOpenFailure> open_state_db(const std::filesystem::path& path,
                                                                                 store::KvStoreOptions options = {});

/// Opens a simulated context's state database at `path` only when it carries exactly
/// `expected`; otherwise answers why not.
std::expected<std::unique_ptr<store::StateDb>, std::string> check_world_mark(const std::filesystem::path& path,
                                                                             const Mark& expected,
                                                                             store::KvStoreOptions options = {});

}  // namespace zelto::world
