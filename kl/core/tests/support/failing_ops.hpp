#pragma once
// A FileOps over the real file system that fails chosen calls on cue.

#include <memory>
#include <system_error>

#include "kl/core/tests/support/forwarding_ops.hpp"

namespace ovik_kl::testing {

// Fails chosen calls of the real file system.
class FailingOps final : public ForwardingOps {
 public:
  int fail_writes = 0;     // the next n writes fail with ENOSPC after writing half
  bool fail_truncate = false;
  std::expected<std::size_t, std::error_code> write(int fd, const char* data, std::size_t length) override {
    if (fail_writes > 0) {
      --fail_writes;
      if (length > 1) (void)real().write(fd, data, length / 2);  // a part-written line
      return std::unexpected(std::make_error_code(std::errc::no_space_on_device));
    }
    return real().write(fd, data, length);
  }
  std::error_code truncate(int fd, std::uint64_t length) override {
    if (fail_truncate) return std::make_error_code(std::errc::io_error);
    return real().truncate(fd, length);
  }
};

}  // namespace ovik_kl::testing
