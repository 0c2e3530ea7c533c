#pragma once
// The data kept before per-account folders (one state database in the configuration
// folder, one knowledge layer in the data folder), moved once into the folder of the
// account it belongs to. The move survives a crash at any point: it fills a staging
// folder beside the account folder and renames it into place only when everything is in
// it; a left staging folder is undone first, a failed move is rolled back, and what had
// to be copied (across file systems) is deleted from the old place afterwards, as a
// marker in the account folder records. Symbolic links are never followed: a link is
// moved or copied as a link and deleting one removes the link alone. Folders the move
// creates are private (0700) and copied files keep at most the owner's read and write
// bits. Every operation blocks; none takes a lock of the program. Shared with the
// command-line tool: nothing here reaches the shell.

#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "app/src/account/account_record.hpp"

namespace zelto::account::old_data {

/// Log target of the move's own lines.
inline constexpr std::string_view kOldDataLogTarget = "app_lib::account::old_data";
/// The marker of copied entries whose originals still wait for deletion.
inline constexpr std::string_view kCopiedMarkerName = ".copied-from-the-old-place.json";

/// Where the old data lies.
struct OldDataSource {
  /// "zelto-state.db" in the configuration folder.
  std::filesystem::path state_db;
  /// "kl" in the data folder.
  std::filesystem::path kl_folder;
};

struct OldPlaceEntry {
  std::filesystem::path old_path;
  /// Its name inside the account folder.
  std::string name;
  friend bool operator==(const OldPlaceEntry&, const OldPlaceEntry&) = default;
};

/// The state database, its "-wal" and "-shm" files and the knowledge-layer folder.
std::vector<OldPlaceEntry> old_place_entries(const OldDataSource& source);

/// The renames and deletions of the move, so a test can fail one where it would really
/// fail (another file system, a file that will not go). The defaults are the system's.
class OldDataFiles {
 public:
  virtual ~OldDataFiles() = default;
  virtual std::error_code rename(const std::filesystem::path& from, const std::filesystem::path& to);
  /// Deletes a folder with its contents, or a file or link by itself.
  virtual std::error_code remove_all(const std::filesystem::path& path);
};

/// The system's renames and deletions.
OldDataFiles& system_old_data_files();

/// Whether the path names anything, a dangling link included (a failed look-up counts
/// as nothing).
bool path_present(const std::filesystem::path& path);

/// The old state database or the old knowledge-layer folder exists.
bool any_path_exists(const OldDataSource& source);

/// Old-data work is due for `account_folder`: it is missing and old data exists, or it
/// holds the marker.
bool old_data_may_move(const OldDataSource& source, const std::filesystem::path& account_folder);

/// Copies `from` to `to` without following links: a folder is created (0700) and filled
/// entry by entry, a link is copied as a link, anything else is copied as a file with
/// its permission bits masked by 0600 (replacing one there). Stops at the first failure.
std::error_code copy_tree(const std::filesystem::path& from, const std::filesystem::path& to);

/// The "account" member of the value under ["sources","gmail"] in the old state
/// database, read on a read-only connection; none on every failure.
std::optional<std::string> old_gmail_account(const OldDataSource& source);

/// The old data carries no world's mark, and either `confirmed` or the recorded Gmail
/// account equals the identity's address (both trimmed, ASCII case ignored, not empty).
bool old_data_matches_account(const OldDataSource& source, const SessionIdentity& identity, bool confirmed);

/// Moves the old entries into `account_folder` through its staging folder
/// ("." + its name + ".moving"), or answers why not (after the rollback).
std::expected<void, std::string> move_old_entries(const OldDataSource& source,
                                                  const std::filesystem::path& account_folder,
                                                  OldDataFiles& files = system_old_data_files());

/// Deletes the originals the marker lists and removes or rewrites the marker; fails with
/// "<n> originals stay in the old place" while some remain.
std::expected<void, std::string> delete_old_copies(const OldDataSource& source,
                                                   const std::filesystem::path& account_folder,
                                                   OldDataFiles& files = system_old_data_files());

/// Moves the account-less AI key into an account (the secret store's
/// `move_legacy_ai_secret`): whether one was found, or the failure text.
using LegacyAiKeyMove = std::function<std::expected<bool, std::string>(std::string_view account)>;

/// The old-data step of an account's opening: with no account folder yet, the matching
/// old data moves there and the AI key follows (answers true); with the folder there,
/// the originals it copied are deleted (answers false). The move's failure is its text.
std::expected<bool, std::string> move_old_data(const OldDataSource& source,
                                               const std::filesystem::path& account_folder,
                                               const SessionIdentity& identity, bool confirmed,
                                               const LegacyAiKeyMove& move_ai_key,
                                               OldDataFiles& files = system_old_data_files());

}  // namespace zelto::account::old_data
