#include "kl/core/fsl/lock.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <fmt/format.h>

#include "kl/core/fsl/file_ops.hpp"

namespace ovik_kl::core::fsl {
namespace {

constexpr unsigned kLockMode = 0600;

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

std::error_code last_error() { return {errno, std::system_category()}; }

LockError lock_io(const std::string& path, std::error_code error) {
  return LockError{LockError::Kind::lock_io, path, std::nullopt, error};
}

}  // namespace

LedgerLock::LedgerLock(LedgerLock&& other) noexcept : fd_(other.fd_), path_(std::move(other.path_)) {
  other.fd_ = -1;
}

LedgerLock& LedgerLock::operator=(LedgerLock&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = other.fd_;
    path_ = std::move(other.path_);
    other.fd_ = -1;
  }
  return *this;
}

LedgerLock::~LedgerLock() {
  if (fd_ >= 0) ::close(fd_);
}

std::string LockError::display() const {
  if (kind == Kind::lock_io) return fmt::format("lock {}: {}", path, os_error_text(os_error));
  if (holder) return fmt::format("the knowledge layer is open in another process (pid {}, lock {})", *holder, path);
  return fmt::format("the knowledge layer is open in another process (lock {})", path);
}

std::optional<std::uint32_t> parse_lock_holder(std::string_view text) {
  while (!text.empty() && is_space(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_space(text.back())) text.remove_suffix(1);
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint32_t value = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

std::expected<LedgerLock, LockError> acquire_ledger_lock(const std::string& lock_path) {
  // O_CLOEXEC: a program the holder starts must not inherit (and so keep) the lock.
  int fd = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, kLockMode);
  if (fd < 0) return std::unexpected(lock_io(lock_path, last_error()));

  // flock belongs to the open file description: a second open in this same process
  // conflicts too, unlike fcntl record locks.
  int locked;
  do {
    locked = ::flock(fd, LOCK_EX | LOCK_NB);
  } while (locked != 0 && errno == EINTR);
  if (locked != 0) {
    int error = errno;
    if (error != EWOULDBLOCK) {
      ::close(fd);
      return std::unexpected(lock_io(lock_path, {error, std::system_category()}));
    }
    std::string content;
    char buffer[256];
    off_t offset = 0;
    for (;;) {
      ssize_t n = ::pread(fd, buffer, sizeof buffer, offset);
      if (n <= 0) break;
      content.append(buffer, static_cast<std::size_t>(n));
      offset += n;
      if (content.size() > 4096) break;
    }
    ::close(fd);
    return std::unexpected(LockError{LockError::Kind::locked, lock_path, parse_lock_holder(content), {}});
  }

  std::string pid = std::to_string(::getpid());
  auto fail = [&](std::error_code error) -> std::expected<LedgerLock, LockError> {
    ::close(fd);
    return std::unexpected(lock_io(lock_path, error));
  };
  if (::ftruncate(fd, 0) != 0) return fail(last_error());
  if (::fchmod(fd, kLockMode) != 0) return fail(last_error());
  std::size_t written = 0;
  while (written < pid.size()) {
    ssize_t n = ::pwrite(fd, pid.data() + written, pid.size() - written, static_cast<off_t>(written));
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(last_error());
    }
    if (n == 0) return fail(write_zero_error());
    written += static_cast<std::size_t>(n);
  }
  if (::fdatasync(fd) != 0) return fail(last_error());
  return LedgerLock(fd, lock_path);
}

}  // namespace ovik_kl::core::fsl
