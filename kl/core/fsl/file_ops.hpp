#pragma once
// The only way the ledger, its lock and boot reach the file system. Production uses the
// POSIX calls; tests pass an implementation that fails on cue (the third write, a sync,
// the cut-back, a folder's creation) or one that keeps the files in memory and can show
// what a crash would have left.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <system_error>

namespace ovik_kl::core::fsl {

/// What `stat` tells about a file or folder.
struct FileInfo {
  bool folder = false;
  std::uint64_t size = 0;
  std::uint64_t device = 0;  // as stat(2) gives it: the device and inode name the file
  std::uint64_t inode = 0;
};

class FileOps {
 public:
  virtual ~FileOps() = default;

  /// open(2) with O_CLOEXEC added; the descriptor or the error.
  virtual std::expected<int, std::error_code> open(const std::string& path, int flags, unsigned mode) = 0;
  virtual void close(int fd) = 0;
  /// One pread(2): the bytes read at `offset` (0 at the end of the file), or the error.
  /// A load reads parts of one file from several threads at once.
  virtual std::expected<std::size_t, std::error_code> read(int fd, char* buffer, std::size_t length,
                                                           std::uint64_t offset) = 0;
  /// One read(2) at the descriptor's own position, which it moves on: the bytes read (0
  /// at the end), or the error. Unlike `read`, it reads a pipe, a FIFO or a terminal as
  /// it reads a file. A seam that has no such reads refuses with operation_not_supported.
  virtual std::expected<std::size_t, std::error_code> read_next(int fd, char* buffer, std::size_t length);
  /// The file's current size.
  virtual std::expected<std::uint64_t, std::error_code> size(int fd) = 0;
  /// One write(2): the bytes written (may be fewer than asked), or the error.
  virtual std::expected<std::size_t, std::error_code> write(int fd, const char* data, std::size_t length) = 0;
  virtual std::error_code data_sync(int fd) = 0;
  virtual std::error_code truncate(int fd, std::uint64_t length) = 0;
  virtual std::error_code full_sync(int fd) = 0;

  /// mkdir(2) of one folder whose parent exists; an existing name is EEXIST.
  virtual std::error_code make_folder(const std::string& path, unsigned mode) = 0;
  /// stat(2) of a path: an absent one is ENOENT.
  virtual std::expected<FileInfo, std::error_code> stat(const std::string& path) = 0;
  /// fstat(2) of an open file.
  virtual std::expected<FileInfo, std::error_code> fstat(int fd) = 0;
  /// fchmod(2).
  virtual std::error_code change_mode(int fd, unsigned mode) = 0;
  /// An exclusive whole-file lock that belongs to the open file, taken without waiting
  /// (flock(2)); EWOULDBLOCK when another open file holds it.
  virtual std::error_code try_lock(int fd) = 0;
  /// rename(2): replaces `to` at once.
  virtual std::error_code rename(const std::string& from, const std::string& to) = 0;
  /// unlink(2).
  virtual std::error_code remove(const std::string& path) = 0;
  /// Makes the folder's entries durable (fsync(2) of the open folder): a created,
  /// renamed or removed name survives a crash only after this.
  virtual std::error_code sync_folder(const std::string& path) = 0;
};

/// The real file system.
std::shared_ptr<FileOps> posix_file_ops();

/// Writes the whole buffer, retrying interrupted and short writes; a write of zero
/// bytes is the error "failed to write whole buffer".
std::error_code write_all(FileOps& ops, int fd, const char* data, std::size_t length);

/// The error of a write that wrote nothing: "failed to write whole buffer".
std::error_code write_zero_error();

/// The operating system's text for an error ("No space left on device").
std::string os_error_text(const std::error_code& error);

/// The folder that holds `path`: "." for a bare file name.
std::string folder_of(const std::string& path);

}  // namespace ovik_kl::core::fsl
