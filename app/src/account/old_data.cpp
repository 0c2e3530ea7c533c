/*
 * Moves the state database and knowledge folder from their old shared place into one account's
 * folder. Entries are gathered in a hidden staging folder beside the target, which is then renamed
 * into place, so the account folder does not appear half filled. Each entry is renamed if possible
 * and copied otherwise; a marker file names the copied ones, whose originals are deleted after the
 * final rename. A failed move is rolled back, a staging folder left by an interrupted one is
 * undone before the next, and originals that could not be deleted are tried again while the marker
 * stays.
 */
#include "app/src/account/old_data.hpp"

#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <iterator>
#include <sstream>

#include "app/src/store/sqlite_handle.hpp"
#include "app/src/store/state_db.hpp"
#include "app/src/world/state_db_marks.hpp"
#include "app/src/world/world_json.hpp"
#include "connectors/runner/state_store.hpp"
#include "kl/core/trace.hpp"
#include "kl/js/ascii_case.hpp"
#include "kl/js/compact_json.hpp"
#include "kl/js/json.hpp"
#include "kl/js/text.hpp"

namespace zelto::account::old_data {

namespace fs = std::filesystem;

namespace {

// Must be called right after the failing call, before anything else can change errno.
std::error_code errno_code() { return std::error_code(errno, std::system_category()); }

/// Creates `folder` and its missing parents, each 0700 (before the umask).
std::error_code make_private_folders(const fs::path& folder) {
  std::error_code error;
  if (fs::is_directory(fs::symlink_status(folder, error))) return {};
  const fs::path parent = folder.parent_path();
  // Ends the recursion: the parent of "/" is "/" itself, and a relative name such as "kl" has an
  // empty parent.
  if (!parent.empty() && parent != folder) {
    if (auto failed = make_private_folders(parent)) return failed;
  }
  if (::mkdir(folder.c_str(), 0700) == 0) return {};
  const std::error_code made = errno_code();
  // Something already stands there. A directory made meanwhile by someone else is accepted, and so
  // is a link to a directory, because status follows links where the check at the top does not.
  if (made == std::errc::file_exists && fs::is_directory(fs::status(folder, error))) return {};
  return made;
}

std::string path_text(const fs::path& path) { return path.string(); }

std::string marker_text(const std::vector<std::string>& names) {
  return ovik_kl::js::compact_json_text(ovik_kl::js::text_array(names));
}

std::error_code write_marker(const fs::path& path, const std::vector<std::string>& names) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  if (!out) return errno ? errno_code() : std::make_error_code(std::errc::io_error);
  out << marker_text(names);
  // Closed explicitly so that a write error that shows up only at the flush is seen by the check
  // below.
  out.close();
  if (!out) return std::make_error_code(std::errc::io_error);
  std::error_code ignored;
  // Narrows the marker to 0600. A failure here does not fail the move, as the list itself is
  // already written.
  fs::permissions(path, fs::perms::owner_read | fs::perms::owner_write, fs::perm_options::replace, ignored);
  return {};
}

/// Reads the marker: none when it is missing.
std::expected<std::optional<std::vector<std::string>>, std::string> read_marker(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    const std::error_code failed = errno_code();
    // A missing marker means no copied originals are waiting for deletion; any other open failure
    // is an error, so an unreadable marker is not taken for an absent one.
    if (failed == std::errc::no_such_file_or_directory) return std::optional<std::vector<std::string>>();
    return std::unexpected(path_text(path) + ": " + failed.message());
  }
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return std::unexpected(path_text(path) + ": " + std::make_error_code(std::errc::io_error).message());
  const auto value = ovik_kl::js::parse_json(text);
  if (!value) return std::unexpected(path_text(path) + ": " + value.error());
  const auto* array = value->if_array();
  if (array == nullptr) return std::unexpected(path_text(path) + ": the marker is not a JSON array of texts");
  std::vector<std::string> names;
  for (const auto& item : *array) {
    if (!item.is_string()) return std::unexpected(path_text(path) + ": the marker is not a JSON array of texts");
    names.emplace_back(item.get_string());
  }
  return std::optional<std::vector<std::string>>(std::move(names));
}

/// One entry handled by a move, kept until the move ends.
struct HandledEntry {
  // True when the original itself was renamed into staging, false when staging holds a copy and
  // the original stayed where it was. The rollback depends on the difference.
  bool moved = false;
  fs::path old_path;
  fs::path staged_path;
};

void roll_back_move(const fs::path& staging, const std::vector<HandledEntry>& handled, OldDataFiles& files) {
  const auto log = ovik_kl::tracing_logger(kOldDataLogTarget);
  bool all_back = true;
  for (auto entry = handled.rbegin(); entry != handled.rend(); ++entry) {
    // The original of a copied entry never left its place, so dropping the staged copy, even a
    // partial one, is enough.
    if (!entry->moved) {
      files.remove_all(entry->staged_path);
      continue;
    }
    // The file calls return an error code that is false on success, so this continues when the
    // rename worked and falls through to a copy when it did not.
    if (!files.rename(entry->staged_path, entry->old_path)) continue;
    if (const std::error_code copied = copy_tree(entry->staged_path, entry->old_path)) {
      all_back = false;
      log->warn("account: {} did not go back to {}: {}; it is in {}", path_text(entry->staged_path),
                path_text(entry->old_path), copied.message(), path_text(entry->staged_path));
    }
  }
  // Staging is kept when an entry could not go back, because it then holds that entry's data.
  if (all_back) files.remove_all(staging);
}

/// Undoes a staging folder left by a move that did not finish.
std::expected<void, std::string> recover_staging(const OldDataSource& source, const fs::path& staging,
                                                 OldDataFiles& files) {
  for (const OldPlaceEntry& entry : old_place_entries(source)) {
    const fs::path staged = staging / entry.name;
    // The earlier move did not get as far as this entry, or it was already put back.
    if (!path_present(staged)) continue;
    // With the old path gone, the staged entry is the original that was renamed away and has to
    // return. With both present, the staged one is treated as a copy and removed further down.
    if (!path_present(entry.old_path)) {
      if (!files.rename(staged, entry.old_path)) continue;
      std::error_code failed = copy_tree(staged, entry.old_path);
      // Reached after a full copy back; the staged entry must go too, or the rmdir at the end
      // would fail on a folder that is not empty.
      if (!failed) failed = files.remove_all(staged);
      if (failed) return std::unexpected(path_text(staged) + " did not go back: " + failed.message());
      continue;
    }
    if (const std::error_code failed = files.remove_all(staged)) {
      return std::unexpected(path_text(staged) + ": " + failed.message());
    }
  }
  const fs::path marker = staging / kCopiedMarkerName;
  if (path_present(marker)) {
    if (const std::error_code failed = files.remove_all(marker)) {
      return std::unexpected(path_text(marker) + ": " + failed.message());
    }
  }
  // rmdir, not a general removal: a file standing at the staging path is not ours to delete.
  if (::rmdir(staging.c_str()) != 0) return std::unexpected(path_text(staging) + ": " + errno_code().message());
  return {};
}

}  // namespace

std::error_code OldDataFiles::rename(const fs::path& from, const fs::path& to) {
  std::error_code error;
  fs::rename(from, to, error);
  return error;
}

std::error_code OldDataFiles::remove_all(const fs::path& path) {
  std::error_code error;
  // A path that does not exist counts as removed without error, which the rollback relies on when
  // a copy failed before creating anything.
  fs::remove_all(path, error);
  return error;
}

OldDataFiles& system_old_data_files() {
  static OldDataFiles files;
  return files;
}

// The write-ahead log can hold committed changes that are not yet in the main database file, so
// the "-wal" and "-shm" files travel with it. The names here are those used in staging, in the
// account folder and in the marker.
std::vector<OldPlaceEntry> old_place_entries(const OldDataSource& source) {
  const std::string db = source.state_db.string();
  return {{source.state_db, "zelto-state.db"},
          {fs::path(db + "-wal"), "zelto-state.db-wal"},
          {fs::path(db + "-shm"), "zelto-state.db-shm"},
          {source.kl_folder, "kl"}};
}

bool path_present(const fs::path& path) {
  std::error_code error;
  // Looks at the path itself without following a link, so a dangling link counts as present.
  return fs::exists(fs::symlink_status(path, error));
}

// The side files are not asked about: without the database or the knowledge folder they are no
// reason to move.
bool any_path_exists(const OldDataSource& source) {
  return path_present(source.state_db) || path_present(source.kl_folder);
}

// True in two cases: the account has no folder yet and old data exists, or the folder exists and
// its marker still lists originals to delete. Whether the data belongs to the account is not
// checked here.
bool old_data_may_move(const OldDataSource& source, const fs::path& account_folder) {
  if (!path_present(account_folder) && any_path_exists(source)) return true;
  return path_present(account_folder / kCopiedMarkerName);
}

// Copies a link as a link, a directory entry by entry and anything else as a file, stopping at the
// first error. A directory already at the target is merged into, and a file there is overwritten.
std::error_code copy_tree(const fs::path& from, const fs::path& to) {
  std::error_code error;
  const fs::file_status status = fs::symlink_status(from, error);
  if (error) return error;
  if (fs::is_symlink(status)) {
    if (path_present(to)) {
      // A link cannot be created over an existing path, so what stands there is removed first.
      if (fs::remove(to, error); error) return error;
    }
    fs::copy_symlink(from, to, error);
    return error;
  }
  if (fs::is_directory(status)) {
    if (auto failed = make_private_folders(to)) return failed;
    fs::directory_iterator entries(from, error);
    if (error) return error;
    for (const fs::directory_iterator end; entries != end; entries.increment(error)) {
      if (auto failed = copy_tree(entries->path(), to / entries->path().filename())) return failed;
    }
    // When stepping to the next entry fails, the iterator becomes the end iterator and the loop
    // stops, so the error has to be returned here or a partial copy would look complete.
    return error;
  }
  fs::copy_file(from, to, fs::copy_options::overwrite_existing, error);
  if (error) return error;
  // Keeps just the owner's read and write bits: 0644 and 0755 both become 0600, while 0400 stays
  // 0400.
  fs::permissions(to, status.permissions() & (fs::perms::owner_read | fs::perms::owner_write),
                  fs::perm_options::replace, error);
  return error;
}

// Reads the address recorded for the old Gmail source. A missing file, a failed query or a value
// of another shape all give none, which old_data_matches_account treats as no match unless the
// user's confirmation replaces it.
std::optional<std::string> old_gmail_account(const OldDataSource& source) {
  std::error_code error;
  // A link at the database path is not followed and counts as no database.
  if (!fs::is_regular_file(fs::symlink_status(source.state_db, error))) return std::nullopt;
  auto connection = store::sqlite_open(source.state_db.string(), SQLITE_OPEN_READONLY,
                                       static_cast<int>(store::kStateDbBusyTimeout.count()));
  if (!connection) return std::nullopt;
  auto select = store::SqliteStatement::prepare(**connection, "SELECT value FROM kv WHERE key = ?1");
  if (!select) return std::nullopt;
  if (!select->bind_text(1, runner::kv_key_text({"sources", "gmail"}))) return std::nullopt;
  auto row = select->step();
  if (!row || !*row || select->column_is_null(0)) return std::nullopt;
  const auto value = ovik_kl::js::parse_json(select->column_text(0));
  if (!value) return std::nullopt;
  const auto* object = value->if_object();
  if (object == nullptr) return std::nullopt;
  const auto* account = object->if_contains("account");
  if (account == nullptr || !account->is_string()) return std::nullopt;
  return std::string(account->get_string());
}

bool old_data_matches_account(const OldDataSource& source, const SessionIdentity& identity, bool confirmed) {
  // Both checks of the data itself come before the confirmation is looked at, so a confirmation
  // replaces the address comparison and nothing else.
  if (world::check_ledger_world(source.kl_folder).outcome != world::LedgerWorldCheck::Outcome::allowed) return false;
  const auto inspection = world::check_state_db_tables(source.state_db);
  // Refuses both when the inspection fails and when it succeeds but reports something.
  if (!inspection || inspection->has_value()) return false;
  if (confirmed) return true;
  const auto recorded = old_gmail_account(source);
  if (!recorded) return false;
  const std::string_view account = ovik_kl::js::trim_unicode_white_space(*recorded);
  return !account.empty() &&
         ovik_kl::js::equals_ignoring_ascii_case(account, ovik_kl::js::trim_unicode_white_space(identity.email));
}

std::expected<void, std::string> move_old_entries(const OldDataSource& source, const fs::path& account_folder,
                                                  OldDataFiles& files) {
  const fs::path parent = account_folder.parent_path();
  if (parent.empty()) return std::unexpected(path_text(account_folder) + " has no parent folder");
  const fs::path name = account_folder.filename();
  if (name.empty()) return std::unexpected(path_text(account_folder) + " has no name");
  // For ".../accounts/u1" this is ".../accounts/.u1.moving". Being in the same parent, it can take
  // its final name by a single rename.
  const fs::path staging = parent / ("." + name.string() + ".moving");

  if (const std::error_code failed = make_private_folders(parent)) {
    return std::unexpected(path_text(parent) + ": " + failed.message());
  }
  if (path_present(staging)) {
    if (auto recovered = recover_staging(source, staging, files); !recovered) return recovered;
  }
  if (const std::error_code failed = make_private_folders(staging)) {
    return std::unexpected(path_text(staging) + ": " + failed.message());
  }

  std::vector<HandledEntry> handled;
  std::vector<std::string> copied;
  auto fail = [&](std::string text) -> std::expected<void, std::string> {
    roll_back_move(staging, handled, files);
    return std::unexpected(std::move(text));
  };
  for (const OldPlaceEntry& entry : old_place_entries(source)) {
    if (!path_present(entry.old_path)) continue;
    const fs::path staged = staging / entry.name;
    // Any rename failure leads to the copy, the usual one being an old place on another file
    // system, where a rename is not possible.
    if (!files.rename(entry.old_path, staged)) {
      handled.push_back({true, entry.old_path, staged});
      continue;
    }
    // Recorded before the copy, so the rollback also removes a partial one.
    handled.push_back({false, entry.old_path, staged});
    if (const std::error_code failed = copy_tree(entry.old_path, staged)) {
      return fail(entry.name + " did not copy: " + failed.message());
    }
    copied.push_back(entry.name);
  }
  // When everything was renamed there are no originals left to delete, and no marker is written.
  if (!copied.empty()) {
    // Written into staging, so the marker arrives in the account folder together with the copies
    // it describes.
    if (const std::error_code failed = write_marker(staging / kCopiedMarkerName, copied)) {
      return fail(std::string(kCopiedMarkerName) + ": " + failed.message());
    }
  }
  if (const std::error_code failed = files.rename(staging, account_folder)) {
    return fail(path_text(account_folder) + " did not take its place: " + failed.message());
  }
  // The move has already succeeded, so a failure to delete is logged and not returned; undoing now
  // would take away a finished account folder.
  if (auto deleted = delete_old_copies(source, account_folder, files); !deleted) {
    ovik_kl::tracing_logger(kOldDataLogTarget)
        ->warn("account: the copied data from before zelto#839 was not deleted: {}", deleted.error());
  }
  return {};
}

std::expected<void, std::string> delete_old_copies(const OldDataSource& source, const fs::path& account_folder,
                                                   OldDataFiles& files) {
  const fs::path marker = account_folder / kCopiedMarkerName;
  auto listed = read_marker(marker);
  if (!listed) return std::unexpected(std::move(listed.error()));
  // Without a marker nothing was copied, or the copies were dealt with earlier, so this counts as
  // success.
  if (!*listed) return {};
  const auto log = ovik_kl::tracing_logger(kOldDataLogTarget);
  std::vector<std::string> kept;
  for (const OldPlaceEntry& entry : old_place_entries(source)) {
    // Touches listed names alone: if "kl" was copied and the database renamed, a new database at
    // the old place is left standing.
    if (std::ranges::find(**listed, entry.name) == (*listed)->end()) continue;
    if (!path_present(entry.old_path)) continue;
    if (const std::error_code failed = files.remove_all(entry.old_path)) {
      log->warn("account: the copied data from before zelto#839 at {} was not deleted: {}", path_text(entry.old_path),
                failed.message());
      kept.push_back(entry.name);
    }
  }
  if (kept.empty()) {
    std::error_code failed;
    fs::remove(marker, failed);
    if (failed) return std::unexpected(path_text(marker) + ": " + failed.message());
    return {};
  }
  // The marker shrinks to what is still there: of two listed names with one deleted, the other
  // remains for the next attempt.
  if (const std::error_code failed = write_marker(marker, kept)) {
    return std::unexpected(path_text(marker) + ": " + failed.message());
  }
  return std::unexpected(std::to_string(kept.size()) + " originals stay in the old place");
}

std::expected<bool, std::string> move_old_data(const OldDataSource& source, const fs::path& account_folder,
                                               const SessionIdentity& identity, bool confirmed,
                                               const LegacyAiKeyMove& move_ai_key, OldDataFiles& files) {
  const auto log = ovik_kl::tracing_logger(kAccountLogTarget);
  // An existing account folder is never moved into; the call then goes straight to deleting listed
  // originals.
  if (!path_present(account_folder)) {
    if (!old_data_matches_account(source, identity, confirmed)) return false;
    if (auto moved = move_old_entries(source, account_folder, files); !moved) {
      return std::unexpected(std::move(moved.error()));
    }
    // The key follows once the data is in place, and its failure is a warning because the data
    // move stands without it.
    if (move_ai_key) {
      if (auto key = move_ai_key(identity.id); !key) {
        log->warn("account: the AI key from before zelto#839 did not move: {}", key.error());
      }
    }
    return true;
  }
  if (auto deleted = delete_old_copies(source, account_folder, files); !deleted) {
    log->warn("account: the copied data from before zelto#839 stays in its old place for now: {}", deleted.error());
  } else {
    log->info("account: the copied data from before zelto#839 is deleted from its old place");
  }
  // True is reserved for data moved by this very call, so a clean-up of leftover originals answers
  // false.
  return false;
}

}  // namespace zelto::account::old_data
