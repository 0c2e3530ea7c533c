#pragma once
// Packed values in heap blocks of exactly their size, for the tests of the packed form.

#include <cstddef>
#include <memory>
#include <vector>

#include "kl/js/json_view.hpp"

namespace ovik_kl::js::testing {

class HeapBlocks final : public PackedAllocator {
 public:
  void* allocate(std::size_t size, std::size_t) override {
    blocks_.push_back(std::make_unique<char[]>(size == 0 ? 1 : size));
    return blocks_.back().get();
  }

 private:
  std::vector<std::unique_ptr<char[]>> blocks_;
};

}  // namespace ovik_kl::js::testing
