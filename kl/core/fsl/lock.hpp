#pragma once
// The ledger lock: an exclusive advisory lock on `log.jsonl.lock` beside the ledger,
// which holds the pid of its holder. Only the holder appends; the lock lasts as long
// as the handle stays open (or the process lives).

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "kl/core/fsl/file_ops.hpp"

namespace ovik_kl::core::fsl {

/// The open, locked lock file. Closing it releases the lock.
class LedgerLock {
 public:
  LedgerLock() = default;
  LedgerLock(int fd, std::string path, std::shared_ptr<FileOps> ops)
      : fd_(fd), path_(std::move(path)), ops_(std::move(ops)) {}
  LedgerLock(LedgerLock&& other) noexcept;
  LedgerLock& operator=(LedgerLock&& other) noexcept;
  ~LedgerLock();
  const std::string& path() const { return path_; }
  bool held() const { return fd_ >= 0; }
  /// Closes the lock file now, which drops the lock; later calls do nothing. The close's
  /// own result is not looked at: the descriptor is gone either way.
  void release();

 private:
  int fd_ = -1;
  std::string path_;
  std::shared_ptr<FileOps> ops_;
};

/// The lock's failures: held by another open file (with the holder's pid when it can be
/// known), or an operating-system error.
struct LockError {
  enum class Kind { locked, lock_io };
  Kind kind = Kind::locked;
  std::string path;
  std::optional<std::uint32_t> holder;
  std::error_code os_error;
  std::string display() const;
};

/// Takes the lock without waiting and writes this process's pid into the file. When the
/// lock is held, the holder is the pid the kernel's lock table gives for the file, else
/// the pid the file holds.
std::expected<LedgerLock, LockError> acquire_ledger_lock(const std::string& lock_path,
                                                         std::shared_ptr<FileOps> ops = posix_file_ops());

/// The pid text of a lock file: optional "+", digits, no overflow, after trimming.
std::optional<std::uint32_t> parse_lock_holder(std::string_view text);

/// The holder of the whole-file lock on the file `device`/`inode` in the text of the
/// kernel's lock table (`/proc/locks`); none when the table names no visible holder.
std::optional<std::uint32_t> lock_table_holder(std::string_view table, std::uint64_t device, std::uint64_t inode);

}  // namespace ovik_kl::core::fsl
