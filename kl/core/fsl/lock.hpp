#pragma once
// The ledger lock: an exclusive advisory lock on `log.jsonl.lock` beside the ledger,
// which holds the pid of its holder. Only the holder appends; the lock lasts as long
// as the handle stays open (or the process lives).

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <system_error>

namespace ovik_kl::core::fsl {

/// The open, locked lock file. Closing it releases the lock.
class LedgerLock {
 public:
  LedgerLock() = default;
  explicit LedgerLock(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  LedgerLock(LedgerLock&& other) noexcept;
  LedgerLock& operator=(LedgerLock&& other) noexcept;
  ~LedgerLock();
  const std::string& path() const { return path_; }
  bool held() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
  std::string path_;
};

/// The lock's failures: held by another open file (with the pid the file names, if
/// any), or an operating-system error.
struct LockError {
  enum class Kind { locked, lock_io };
  Kind kind = Kind::locked;
  std::string path;
  std::optional<std::uint32_t> holder;
  std::error_code os_error;
  std::string display() const;
};

/// Takes the lock without waiting and writes this process's pid into the file.
std::expected<LedgerLock, LockError> acquire_ledger_lock(const std::string& lock_path);

/// The pid text of a lock file: optional "+", digits, no overflow, after trimming.
std::optional<std::uint32_t> parse_lock_holder(std::string_view text);

}  // namespace ovik_kl::core::fsl
