#pragma once
// A FileOps that opens and reads real files but only counts what is written to them: no
// write, no sync. Measures the ledger's own work without the disk.

#include <memory>

#include "kl/core/fsl/file_ops.hpp"

namespace zelto_bench {

class InMemoryOps final : public ovik_kl::core::fsl::FileOps {
 public:
  std::expected<int, std::error_code> open(const std::string& p, int f, unsigned m) override {
    return real_->open(p, f, m);
  }
  void close(int fd) override { real_->close(fd); }
  std::expected<std::size_t, std::error_code> read(int fd, char* buffer, std::size_t length,
                                                   std::uint64_t offset) override {
    return real_->read(fd, buffer, length, offset);
  }
  std::expected<std::uint64_t, std::error_code> size(int) override { return size_; }
  std::expected<std::size_t, std::error_code> write(int, const char*, std::size_t length) override {
    size_ += length;
    return length;
  }
  std::error_code data_sync(int) override { return {}; }
  std::error_code truncate(int, std::uint64_t length) override {
    size_ = length;
    return {};
  }
  std::error_code full_sync(int) override { return {}; }

 private:
  std::shared_ptr<ovik_kl::core::fsl::FileOps> real_ = ovik_kl::core::fsl::posix_file_ops();
  std::uint64_t size_ = 0;
};

}  // namespace zelto_bench
