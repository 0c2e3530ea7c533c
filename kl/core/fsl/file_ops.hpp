#pragma once
// The ledger's only way to the file system. Production uses the POSIX calls; tests pass
// an implementation that fails on cue (the third write, a sync, the cut-back).

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <system_error>

namespace ovik_kl::core::fsl {

class FileOps {
 public:
  virtual ~FileOps() = default;

  /// open(2) with O_CLOEXEC added; the descriptor or the error.
  virtual std::expected<int, std::error_code> open(const std::string& path, int flags, unsigned mode) = 0;
  virtual void close(int fd) = 0;
  /// One pread(2): the bytes read at `offset` (0 at the end of the file), or the error.
  virtual std::expected<std::size_t, std::error_code> read(int fd, char* buffer, std::size_t length,
                                                           std::uint64_t offset) = 0;
  /// The file's current size.
  virtual std::expected<std::uint64_t, std::error_code> size(int fd) = 0;
  /// One write(2): the bytes written (may be fewer than asked), or the error.
  virtual std::expected<std::size_t, std::error_code> write(int fd, const char* data, std::size_t length) = 0;
  virtual std::error_code data_sync(int fd) = 0;
  virtual std::error_code truncate(int fd, std::uint64_t length) = 0;
  virtual std::error_code full_sync(int fd) = 0;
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

}  // namespace ovik_kl::core::fsl
