#include "kl/core/fsl/row_arena.hpp"

#include <sys/mman.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <new>

namespace ovik_kl::core::fsl {
namespace {

constexpr std::size_t kLargestBlock = std::size_t{2} << 20;  // one huge page

thread_local RowArena* t_arena = nullptr;

class ArenaResource final : public json::memory_resource {
 private:
  void* do_allocate(std::size_t size, std::size_t alignment) override {
    if (t_arena) return t_arena->allocate(size, alignment);
    return ::operator new(size, std::align_val_t(alignment));
  }
  void do_deallocate(void* pointer, std::size_t size, std::size_t alignment) override {
    // Arena memory is freed with its arena; only heap memory goes back one by one.
    if (t_arena && t_arena->owns(pointer)) return;
    ::operator delete(pointer, size, std::align_val_t(alignment));
  }
  bool do_is_equal(const json::memory_resource& other) const noexcept override { return this == &other; }
};

}  // namespace

RowArena::~RowArena() {
  for (const Block& block : blocks_) {
    if (block.mapped) {
      ::munmap(block.begin, block.size);
    } else {
      ::operator delete(block.begin, block.size);
    }
  }
}

// A block of a huge page's size is mapped at a huge page's bounds (the mapping is made
// larger and trimmed) and offered to the kernel for huge pages.
RowArena::Block RowArena::new_block(std::size_t size) {
  if (size == kLargestBlock) {
    void* mapped = ::mmap(nullptr, 2 * size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (mapped != MAP_FAILED) {
      auto begin = reinterpret_cast<std::uintptr_t>(mapped);
      std::uintptr_t aligned = (begin + size - 1) & ~(std::uintptr_t{size} - 1);
      if (aligned > begin) ::munmap(mapped, aligned - begin);
      if (std::uintptr_t tail = begin + 2 * size - (aligned + size); tail > 0) {
        ::munmap(reinterpret_cast<void*>(aligned + size), tail);
      }
      ::madvise(reinterpret_cast<void*>(aligned), size, MADV_HUGEPAGE);
      reserved_ += size;
      return Block{reinterpret_cast<char*>(aligned), size, true};
    }
  }
  reserved_ += size;
  return Block{static_cast<char*>(::operator new(size)), size, false};
}

RowArena::Scope::Scope(RowArena& arena) { t_arena = &arena; }

RowArena::Scope::~Scope() { t_arena = nullptr; }

void* RowArena::allocate(std::size_t size, std::size_t alignment) {
  auto at = reinterpret_cast<std::uintptr_t>(next_);
  std::uintptr_t aligned = (at + alignment - 1) & ~(std::uintptr_t{alignment} - 1);
  if (next_ == nullptr || aligned + size > reinterpret_cast<std::uintptr_t>(end_)) {
    // A value larger than a block gets a block of its own, so the block being filled
    // keeps its room for the values after it.
    std::size_t wanted = size + alignment;
    if (wanted > kLargestBlock) {
      Block block = new_block(wanted);
      blocks_.push_back(block);
      auto begin = reinterpret_cast<std::uintptr_t>(block.begin);
      return reinterpret_cast<void*>((begin + alignment - 1) & ~(std::uintptr_t{alignment} - 1));
    }
    std::size_t block_size = std::max(next_block_, wanted);
    next_block_ = std::min(kLargestBlock, next_block_ * 2);
    Block block = new_block(block_size);
    blocks_.push_back(block);
    next_ = block.begin;
    end_ = block.begin + block_size;
    at = reinterpret_cast<std::uintptr_t>(next_);
    aligned = (at + alignment - 1) & ~(std::uintptr_t{alignment} - 1);
  }
  next_ = reinterpret_cast<char*>(aligned + size);
  return reinterpret_cast<void*>(aligned);
}

bool RowArena::owns(const void* pointer) const {
  auto p = reinterpret_cast<std::uintptr_t>(pointer);
  // The newest block first: a value freed during a load was almost always just made.
  return std::any_of(blocks_.rbegin(), blocks_.rend(), [p](const Block& block) {
    auto begin = reinterpret_cast<std::uintptr_t>(block.begin);
    return p >= begin && p < begin + block.size;
  });
}

const Row* RowArena::keep(Row&& row) {
  void* place = allocate(sizeof(Row), alignof(Row));
  // Same storage on both sides: the move takes the row's table, nothing is copied.
  return ::new (place) Row(std::move(row));
}

json::storage_ptr arena_storage() {
  // Never destroyed: a copy of an arena value may be freed at any time, even at exit.
  static ArenaResource* const resource = new ArenaResource;
  return json::storage_ptr(resource);
}

}  // namespace ovik_kl::core::fsl
