#include "kl/core/fsl/lock.hpp"

#include <fcntl.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <fmt/format.h>

#include "kl/js/text.hpp"

namespace ovik_kl::core::fsl {
namespace {

// The lock file names the pid of a process that may read raw mail: only its owner reads it.
constexpr unsigned kLockMode = 0600;
constexpr std::string_view kKernelLockTable = "/proc/locks";

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

LockError lock_io(const std::string& path, std::error_code error) {
  return LockError{LockError::Kind::lock_io, path, std::nullopt, error};
}

// The whole file from its start; a failed read ends it with what was read so far.
std::string read_whole(FileOps& ops, int fd) {
  std::string content;
  char buffer[4096];
  for (;;) {
    auto n = ops.read(fd, buffer, sizeof buffer, content.size());
    if (!n || *n == 0) return content;
    content.append(buffer, *n);
  }
}

template <class Number>
bool parse_number(std::string_view text, Number& value, int base = 10) {
  if (text.empty()) return false;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value, base);
  return error == std::errc() && end == text.data() + text.size();
}

// The lock file's own pid stands in only when the kernel cannot tell: between the
// holder's lock and its write the file still names whoever held it last.
std::optional<std::uint32_t> holder_of(FileOps& ops, int fd) {
  if (auto info = ops.fstat(fd)) {
    if (auto table = ops.open(std::string(kKernelLockTable), O_RDONLY, 0)) {
      std::string text = read_whole(ops, *table);
      ops.close(*table);
      if (auto holder = lock_table_holder(text, info->device, info->inode)) return holder;
    }
  }
  return parse_lock_holder(read_whole(ops, fd));
}

// Writes the pid over the old content in one write, padded with the white space the
// reader trims, then cuts the padding: at no moment does the file read as empty or as
// a mix of two pids.
std::error_code write_pid(FileOps& ops, int fd, const std::string& pid) {
  auto old_size = ops.size(fd);
  if (!old_size) return old_size.error();
  std::string text = pid;
  if (*old_size > text.size()) text.append(*old_size - text.size(), ' ');
  if (auto e = write_all(ops, fd, text.data(), text.size())) return e;
  return ops.truncate(fd, pid.size());
}

}  // namespace

LedgerLock::LedgerLock(LedgerLock&& other) noexcept
    : fd_(other.fd_), path_(std::move(other.path_)), ops_(std::move(other.ops_)) {
  other.fd_ = -1;
}

LedgerLock& LedgerLock::operator=(LedgerLock&& other) noexcept {
  if (this != &other) {
    release();
    fd_ = other.fd_;
    path_ = std::move(other.path_);
    ops_ = std::move(other.ops_);
    other.fd_ = -1;
  }
  return *this;
}

LedgerLock::~LedgerLock() { release(); }

void LedgerLock::release() {
  if (fd_ >= 0) ops_->close(fd_);
  fd_ = -1;
}

std::string LockError::display() const {
  if (kind == Kind::lock_io) return fmt::format("lock {}: {}", path, os_error_text(os_error));
  if (holder) return fmt::format("the knowledge layer is open in another process (pid {}, lock {})", *holder, path);
  return fmt::format("the knowledge layer is open in another process (lock {})", path);
}

std::optional<std::uint32_t> parse_lock_holder(std::string_view text) {
  // White space in the plain sense: Unicode White_Space, a no-break space included.
  text = js::trim_unicode_white_space(text);
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  std::uint32_t value = 0;
  if (!parse_number(text, value)) return std::nullopt;
  return value;
}

std::optional<std::uint32_t> lock_table_holder(std::string_view table, std::uint64_t device, std::uint64_t inode) {
  // A line: "1: FLOCK  ADVISORY  WRITE 4321 fe:00:10953550 0 EOF"; a waiter's line has
  // "->" after the number and holds nothing. The pid is 0 for a holder outside this
  // process's pid namespace, or one that has ended while a child kept its open file.
  while (!table.empty()) {
    std::size_t end = table.find('\n');
    std::string_view line = table.substr(0, end);
    table.remove_prefix(end == std::string_view::npos ? table.size() : end + 1);

    std::string_view fields[6];
    std::size_t count = 0;
    while (count < 6) {
      while (!line.empty() && is_space(line.front())) line.remove_prefix(1);
      if (line.empty()) break;
      std::size_t stop = 0;
      while (stop < line.size() && !is_space(line[stop])) ++stop;
      fields[count++] = line.substr(0, stop);
      line.remove_prefix(stop);
    }
    if (count < 6 || fields[1] != "FLOCK") continue;

    std::string_view id = fields[5];
    std::size_t first = id.find(':');
    std::size_t second = first == std::string_view::npos ? first : id.find(':', first + 1);
    if (second == std::string_view::npos) continue;
    unsigned major_number = 0;
    unsigned minor_number = 0;
    std::uint64_t inode_number = 0;
    if (!parse_number(id.substr(0, first), major_number, 16) ||
        !parse_number(id.substr(first + 1, second - first - 1), minor_number, 16) ||
        !parse_number(id.substr(second + 1), inode_number)) {
      continue;
    }
    auto dev = static_cast<dev_t>(device);
    if (major_number != ::major(dev) || minor_number != ::minor(dev) || inode_number != inode) continue;
    std::uint32_t pid = 0;
    if (parse_number(fields[4], pid) && pid != 0) return pid;
  }
  return std::nullopt;
}

std::expected<LedgerLock, LockError> acquire_ledger_lock(const std::string& lock_path, std::shared_ptr<FileOps> ops) {
  // FileOps opens with O_CLOEXEC: a program the holder starts must not inherit (and so
  // keep) the lock.
  auto fd = ops->open(lock_path, O_RDWR | O_CREAT, kLockMode);
  if (!fd) return std::unexpected(lock_io(lock_path, fd.error()));
  auto fail = [&](std::error_code error) -> std::expected<LedgerLock, LockError> {
    ops->close(*fd);
    return std::unexpected(lock_io(lock_path, error));
  };

  // flock belongs to the open file description: a second open in this same process
  // conflicts too, unlike fcntl record locks.
  if (std::error_code locked = ops->try_lock(*fd)) {
    if (locked != std::errc::operation_would_block && locked != std::errc::resource_unavailable_try_again) {
      return fail(locked);
    }
    std::optional<std::uint32_t> holder = holder_of(*ops, *fd);
    ops->close(*fd);
    return std::unexpected(LockError{LockError::Kind::locked, lock_path, holder, {}});
  }

  // The mode applies only when the file is created; an older lock file is narrowed too.
  if (auto e = ops->change_mode(*fd, kLockMode)) return fail(e);
  if (auto e = write_pid(*ops, *fd, std::to_string(::getpid()))) return fail(e);
  if (auto e = ops->data_sync(*fd)) return fail(e);
  // The folder sync makes the lock file's name durable when this open created it.
  if (auto e = ops->sync_folder(folder_of(lock_path))) return fail(e);
  return LedgerLock(*fd, lock_path, std::move(ops));
}

}  // namespace ovik_kl::core::fsl
