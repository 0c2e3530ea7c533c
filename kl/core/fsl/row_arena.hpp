#pragma once
// Arenas for the rows of a loaded ledger. A load parses each line's values into the
// arena of its worker, one bump of a pointer per value, and keeps the row there; the
// arena's blocks are freed whole when no row of it is shared any more. Rows in an arena
// are never destroyed one by one: they are immutable, and nothing in them owns memory
// outside the arena. A value copied out of such a row is an ordinary heap value.

#include <cstddef>
#include <memory>
#include <vector>

#include "kl/core/fsl/row.hpp"

namespace ovik_kl::core::fsl {

class RowArena {
 public:
  /// Blocks start at `first_block` bytes and double up to 2 MiB; blocks of 2 MiB are
  /// huge pages where the system gives them, so filling them faults in few pages.
  explicit RowArena(std::size_t first_block = std::size_t{16} << 10) : next_block_(first_block) {}
  ~RowArena();
  RowArena(const RowArena&) = delete;
  RowArena& operator=(const RowArena&) = delete;

  /// While a scope is open, values built on this thread with `arena_storage()` are
  /// placed in its arena. Scopes do not nest.
  class Scope {
   public:
    explicit Scope(RowArena& arena);
    ~Scope();
    Scope(const Scope&) = delete;
    Scope& operator=(const Scope&) = delete;
  };

  /// Moves a row whose values were built in this arena (under a scope) into the arena.
  const Row* keep(Row&& row);

  /// The bytes of the blocks taken from the heap.
  std::size_t reserved_bytes() const { return reserved_; }

  void* allocate(std::size_t size, std::size_t alignment);
  bool owns(const void* pointer) const;

 private:
  struct Block {
    char* begin = nullptr;
    std::size_t size = 0;
    bool mapped = false;  // from mmap, not the heap
  };
  Block new_block(std::size_t size);
  std::vector<Block> blocks_;
  char* next_ = nullptr;
  char* end_ = nullptr;
  std::size_t next_block_;  // grows to 2 MiB
  std::size_t reserved_ = 0;
};

/// The storage that loads parse with: inside a `RowArena::Scope` it allocates from the
/// scope's arena and frees nothing back to it; elsewhere (a copy of an arena value, an
/// edit of a copy) it is the heap.
json::storage_ptr arena_storage();

/// The row shared together with its arena: the arena lives while any of its rows does.
inline SharedRow shared_arena_row(const std::shared_ptr<RowArena>& arena, const Row* row) {
  return SharedRow(arena, row);
}

}  // namespace ovik_kl::core::fsl
