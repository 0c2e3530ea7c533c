/*
 * Turns POSIX calls into `std::expected` values and error codes, so callers never read errno
 * themselves. The reads, `open` and `try_lock` repeat a call that a signal interrupted; a single
 * `write` reports it, and `write_all` does the repeating. `write_all` and `folder_of` rest on no
 * particular implementation, so they serve any `FileOps`.
 */
#include "kl/core/fsl/file_ops.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>

namespace ovik_kl::core::fsl {
namespace {

// Must run straight after the failed call, before another call can overwrite errno.
std::error_code last_error() { return {errno, std::system_category()}; }

std::error_code result_of(int status) { return status == 0 ? std::error_code{} : last_error(); }

FileInfo info_of(const struct stat& info) {
  return FileInfo{S_ISDIR(info.st_mode), static_cast<std::uint64_t>(info.st_size),
                  static_cast<std::uint64_t>(info.st_dev), static_cast<std::uint64_t>(info.st_ino)};
}

}  // namespace

std::expected<std::size_t, std::error_code> FileOps::read_next(int, char*, std::size_t) {
  return std::unexpected(std::make_error_code(std::errc::operation_not_supported));
}

namespace {

class PosixFileOps final : public FileOps {
 public:
  std::expected<int, std::error_code> open(const std::string& path, int flags, unsigned mode) override {
    // O_CLOEXEC keeps the descriptor out of programs this process executes; an inherited one would
    // also keep a `try_lock` lock held.
    int fd;
    do {
      fd = ::open(path.c_str(), flags | O_CLOEXEC, static_cast<mode_t>(mode));
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return std::unexpected(last_error());
    return fd;
  }

  void close(int fd) override { ::close(fd); }

  std::expected<std::size_t, std::error_code> read(int fd, char* buffer, std::size_t length,
                                                   std::uint64_t offset) override {
    for (;;) {
      // `pread` leaves the descriptor's position alone, so reads at different offsets can share
      // one descriptor. A short count is passed on as it is, not filled up here.
      ssize_t n = ::pread(fd, buffer, length, static_cast<off_t>(offset));
      if (n >= 0) return static_cast<std::size_t>(n);
      if (errno != EINTR) return std::unexpected(last_error());
    }
  }

  std::expected<std::size_t, std::error_code> read_next(int fd, char* buffer, std::size_t length) override {
    for (;;) {
      ssize_t n = ::read(fd, buffer, length);
      if (n >= 0) return static_cast<std::size_t>(n);
      if (errno != EINTR) return std::unexpected(last_error());
    }
  }

  std::expected<std::uint64_t, std::error_code> size(int fd) override {
    struct stat info{};
    if (::fstat(fd, &info) != 0) return std::unexpected(last_error());
    return static_cast<std::uint64_t>(info.st_size);
  }

  std::expected<std::size_t, std::error_code> write(int fd, const char* data, std::size_t length) override {
    ssize_t n = ::write(fd, data, length);
    if (n < 0) return std::unexpected(last_error());
    return static_cast<std::size_t>(n);
  }

  // Flushes the data and the metadata needed to read it back, such as a changed size, but may
  // leave out timestamps, which `full_sync` includes.
  std::error_code data_sync(int fd) override {
    return ::fdatasync(fd) == 0 ? std::error_code{} : last_error();
  }

  std::error_code truncate(int fd, std::uint64_t length) override {
    // The descriptor's position does not move. Unless the file was opened with O_APPEND, a write
    // after a cut may start past the new end and leave a gap of zeros.
    return ::ftruncate(fd, static_cast<off_t>(length)) == 0 ? std::error_code{} : last_error();
  }

  std::error_code full_sync(int fd) override { return ::fsync(fd) == 0 ? std::error_code{} : last_error(); }

  std::error_code make_folder(const std::string& path, unsigned mode) override {
    return result_of(::mkdir(path.c_str(), static_cast<mode_t>(mode)));
  }

  std::expected<FileInfo, std::error_code> stat(const std::string& path) override {
    struct stat info{};
    if (::stat(path.c_str(), &info) != 0) return std::unexpected(last_error());
    return info_of(info);
  }

  std::expected<FileInfo, std::error_code> fstat(int fd) override {
    struct stat info{};
    if (::fstat(fd, &info) != 0) return std::unexpected(last_error());
    return info_of(info);
  }

  std::error_code change_mode(int fd, unsigned mode) override {
    return result_of(::fchmod(fd, static_cast<mode_t>(mode)));
  }

  std::error_code try_lock(int fd) override {
    int status;
    do {
      // LOCK_NB makes a held lock fail at once with EWOULDBLOCK, which ends the loop; only an
      // interruption repeats it.
      status = ::flock(fd, LOCK_EX | LOCK_NB);
    } while (status != 0 && errno == EINTR);
    return result_of(status);
  }

  std::error_code rename(const std::string& from, const std::string& to) override {
    return result_of(::rename(from.c_str(), to.c_str()));
  }

  std::error_code remove(const std::string& path) override { return result_of(::unlink(path.c_str())); }

  std::error_code sync_folder(const std::string& path) override {
    auto fd = open(path, O_RDONLY | O_DIRECTORY, 0);
    if (!fd) return fd.error();
    // The result is taken before the close, which could change errno.
    std::error_code synced = result_of(::fsync(*fd));
    ::close(*fd);
    return synced;
  }
};

// Errors the ledger makes itself, with their own texts.
class LedgerErrorCategory final : public std::error_category {
 public:
  const char* name() const noexcept override { return "ledger"; }
  std::string message(int) const override { return "failed to write whole buffer"; }
};

}  // namespace

std::error_code write_zero_error() {
  // An error code holds only a pointer to its category, and categories compare by address, so
  // there must be one object that outlives every such error.
  static const LedgerErrorCategory category;
  // The value must not be 0, because an error code of 0 tests as success.
  return {1, category};
}

std::shared_ptr<FileOps> posix_file_ops() {
  static const std::shared_ptr<FileOps> ops = std::make_shared<PosixFileOps>();
  return ops;
}

// Of 10 bytes, a first write of 6 leaves `data` 6 further on and `length` 4 for the next one. On
// an error, the bytes already written stay in the file and their count is not reported. An empty
// buffer succeeds without a write.
std::error_code write_all(FileOps& ops, int fd, const char* data, std::size_t length) {
  while (length > 0) {
    auto written = ops.write(fd, data, length);
    if (!written) {
      if (written.error() == std::errc::interrupted) continue;
      return written.error();
    }
    // A zero count makes no progress, so going on could loop forever.
    if (*written == 0) return write_zero_error();
    data += *written;
    length -= *written;
  }
  return {};
}

std::string os_error_text(const std::error_code& error) { return error.message(); }

std::string folder_of(const std::string& path) {
  std::string parent = std::filesystem::path(path).parent_path().string();
  // "a/b.log" gives "a"; "b.log" has an empty parent, which `sync_folder` could not open, so it
  // becomes ".".
  return parent.empty() ? "." : parent;
}

}  // namespace ovik_kl::core::fsl
