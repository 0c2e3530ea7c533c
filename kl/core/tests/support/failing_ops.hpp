#pragma once
// A FileOps over the real file system that fails chosen calls on cue.

#include <memory>
#include <system_error>

#include "kl/core/fsl/file_ops.hpp"

namespace ovik_kl::testing {

// Fails chosen calls of the real file system.
class FailingOps final : public core::fsl::FileOps {
 public:
  int fail_writes = 0;     // the next n writes fail with ENOSPC after writing half
  bool fail_truncate = false;
  std::expected<int, std::error_code> open(const std::string& p, int f, unsigned m) override {
    return real_->open(p, f, m);
  }
  void close(int fd) override { real_->close(fd); }
  std::expected<std::size_t, std::error_code> read(int fd, char* buffer, std::size_t length,
                                                   std::uint64_t offset) override {
    return real_->read(fd, buffer, length, offset);
  }
  std::expected<std::uint64_t, std::error_code> size(int fd) override { return real_->size(fd); }
  std::expected<std::size_t, std::error_code> write(int fd, const char* data, std::size_t length) override {
    if (fail_writes > 0) {
      --fail_writes;
      if (length > 1) (void)real_->write(fd, data, length / 2);  // a part-written line
      return std::unexpected(std::make_error_code(std::errc::no_space_on_device));
    }
    return real_->write(fd, data, length);
  }
  std::error_code data_sync(int fd) override { return real_->data_sync(fd); }
  std::error_code truncate(int fd, std::uint64_t length) override {
    if (fail_truncate) return std::make_error_code(std::errc::io_error);
    return real_->truncate(fd, length);
  }
  std::error_code full_sync(int fd) override { return real_->full_sync(fd); }

 private:
  std::shared_ptr<core::fsl::FileOps> real_ = core::fsl::posix_file_ops();
};

}  // namespace ovik_kl::testing
