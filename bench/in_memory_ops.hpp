#pragma once
// A FileOps that opens and reads real files but only counts what is written to them: no
// write, no sync. Measures the ledger's own work without the disk.

#include <memory>

#include "kl/core/tests/support/forwarding_ops.hpp"

namespace zelto_bench {

class InMemoryOps final : public ovik_kl::testing::ForwardingOps {
 public:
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
  std::error_code sync_folder(const std::string&) override { return {}; }

  /// The length of what was written (after any cut).
  std::uint64_t written() const { return size_; }

 private:
  std::uint64_t size_ = 0;
};

}  // namespace zelto_bench
