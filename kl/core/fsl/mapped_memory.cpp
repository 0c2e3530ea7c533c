#include "kl/core/fsl/mapped_memory.hpp"

#include <sys/mman.h>

#include <cstdint>

namespace ovik_kl::core::fsl {

void* take_memory(std::size_t size, std::size_t alignment) {
  if (size >= kMappedFrom) {
    void* mapped = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (mapped == MAP_FAILED) throw std::bad_alloc();
    return mapped;
  }
  if (alignment > __STDCPP_DEFAULT_NEW_ALIGNMENT__) return ::operator new(size, std::align_val_t{alignment});
  return ::operator new(size);
}

void give_back_memory(void* memory, std::size_t size, std::size_t alignment) noexcept {
  if (memory == nullptr) return;
  if (size >= kMappedFrom) {
    ::munmap(memory, size);
  } else if (alignment > __STDCPP_DEFAULT_NEW_ALIGNMENT__) {
    ::operator delete(memory, size, std::align_val_t{alignment});
  } else {
    ::operator delete(memory, size);
  }
}

void advise_huge_pages(void* memory, std::size_t size) noexcept {
  constexpr std::uintptr_t kHugePage = std::uintptr_t{2} << 20;
  const auto begin = reinterpret_cast<std::uintptr_t>(memory);
  const std::uintptr_t first = (begin + kHugePage - 1) & ~(kHugePage - 1);
  const std::uintptr_t last = (begin + size) & ~(kHugePage - 1);
  if (memory == nullptr || last <= first) return;
  ::madvise(reinterpret_cast<void*>(first), last - first, MADV_HUGEPAGE);  // advice only: a refusal changes nothing
}

}  // namespace ovik_kl::core::fsl
