#pragma once
// Whether a desktop program already holds a knowledge-layer ledger, seen from outside it:
// a held lock file means a running program. The agent bridge asks this before it starts
// the program, so that it never starts a second one. The answer is a hint only: a
// program may start or stop right after; nothing on disk is created or changed.

#include <filesystem>
#include <variant>

namespace zelto::agent {

/// The knowledge-layer folder itself (the one that holds "log.jsonl.lock").
struct LedgerFolder {
  std::filesystem::path path;
};
/// The folder with one sub-folder per account; each account's ledger is in its "kl".
struct AccountsFolder {
  std::filesystem::path path;
};
/// Where to look; monostate when no folder could be named.
using LedgerProbeTarget = std::variant<std::monostate, LedgerFolder, AccountsFolder>;

/// Whether another process holds an exclusive flock on the file `lock_file`: the file is
/// opened for reading only (never created) and tried with a shared, non-blocking lock
/// that is released at once. Only "would block" answers true; every other failure (no
/// file, no access) answers false.
bool lock_file_held(const std::filesystem::path& lock_file);

/// `lock_file_held` of the ledger's lock file in `folder`.
bool ledger_lock_held(const std::filesystem::path& folder);

/// `ledger_lock_held` for a ledger folder; for the accounts folder, whether any entry
/// named as an account id (1 to 128 ASCII letters, digits, "_" or "-") has a held
/// ledger in its "kl", stopping at the first; false for no folder or one that cannot be
/// listed.
bool ledger_open_elsewhere(const LedgerProbeTarget& target);

}  // namespace zelto::agent
