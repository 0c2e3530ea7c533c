/*
 * Tells whether a ledger is in use by trying a shared lock on its lock file, which fails at once
 * while another open file holds an exclusive one. An accounts folder is answered by probing its
 * accounts one after another.
 */
#include "app/src/agent/ledger_probe.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "app/src/auth/session_identity.hpp"
#include "app/src/kl/kl_folder.hpp"

namespace zelto::agent {

namespace fs = std::filesystem;

bool ledger_lock_held(const fs::path& folder) { return lock_file_held(folder / kl::kLedgerLockFileName); }

bool lock_file_held(const fs::path& lock_file) {
  const int fd = ::open(lock_file.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return false;
  bool held = false;
  if (::flock(fd, LOCK_SH | LOCK_NB) == 0) {
    ::flock(fd, LOCK_UN);
  } else {
    // errno is read before close, which could overwrite it.
    held = errno == EWOULDBLOCK;
  }
  ::close(fd);
  return held;
}

bool ledger_open_elsewhere(const LedgerProbeTarget& target) {
  if (const auto* ledger = std::get_if<LedgerFolder>(&target)) return ledger_lock_held(ledger->path);
  const auto* accounts = std::get_if<AccountsFolder>(&target);
  if (accounts == nullptr) return false;
  std::error_code error;
  fs::directory_iterator entries(accounts->path, error);
  if (error) return false;
  for (const fs::directory_iterator end; entries != end; entries.increment(error)) {
    if (error) return false;
    const std::string name = entries->path().filename().string();
    // Other entries are passed over before any path below them is probed.
    if (!auth::is_account_key(name)) continue;
    if (ledger_lock_held(entries->path() / "kl")) return true;
  }
  return false;
}

}  // namespace zelto::agent
