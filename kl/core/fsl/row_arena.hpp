#pragma once
// Arenas for the rows of a ledger. A row is kept packed (see kl/js/json_view.hpp): its
// values, member tables and texts in one arena, one bump of a pointer each, and the keys
// that rows share kept once an arena. The arena's blocks are freed whole when no row of
// it is shared any more; rows in an arena are never destroyed one by one: they are
// immutable, and nothing in them owns memory outside the arena. A value copied out of
// such a row (`to_json`) is an ordinary heap value.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string_view>
#include <vector>

#include "kl/core/fsl/mapped_memory.hpp"
#include "kl/core/fsl/row.hpp"

namespace ovik_kl::core::fsl {

/// Memory for arenas that fill side by side, one a thread, in slabs of 2 MiB: each
/// thread faults in the pages of slabs of its own, where threads faulting side by side
/// within the same 2 MiB wait for each other on the lock of the page table they share.
/// The slabs come from regions of address space reserved at once, the first as large as
/// the arenas are expected to grow, so filling them takes no call to the system but the
/// ones that fault their pages in (see `RowArena`): a mapping made or cut while the
/// load's threads fault in memory holds every thread faulting in the same mapping back.
/// A page holds memory only once it is written or faulted in, so the unused end of an
/// arena's last slab holds at most the 256 KiB faulted in ahead; for a ledger that is not
/// small, a slab is one huge page while the system has enough of them free and ready
/// (its unused end is then held too). The regions go when the last arena that took from
/// them does.
class ArenaSlabs {
 public:
  static constexpr std::size_t kSlab = kHugePage;
  /// `expected_bytes`: what the arenas will likely take in all, or 0 when not known.
  explicit ArenaSlabs(bool huge_pages = true, std::size_t expected_bytes = 0);
  ~ArenaSlabs();
  ArenaSlabs(const ArenaSlabs&) = delete;
  ArenaSlabs& operator=(const ArenaSlabs&) = delete;

  /// `kSlab` bytes, from any thread; throws std::bad_alloc.
  char* take();

 private:
  struct Region {
    char* begin;
    std::size_t size;
    bool mapped;  // from mmap, not the heap
  };
  const bool huge_pages_;
  std::size_t next_region_;  // the size of the region to reserve next
  const std::size_t later_regions_;
  std::mutex lock_;
  std::vector<Region> regions_;
  char* next_ = nullptr;
  char* end_ = nullptr;
};

/// Aligned to a cache line: arenas that threads fill side by side, and the counts of
/// their shared rows kept just before each, would otherwise share lines that each thread
/// writes with every value it keeps.
class alignas(64) RowArena final : public js::PackedAllocator {
 public:
  /// Blocks start at `first_block` bytes and double up to 2 MiB; blocks of 2 MiB are
  /// huge pages where the system has them ready, so filling them faults in few pages.
  /// Mapped blocks (and slabs) are faulted in ahead of the values, 256 KiB at a time.
  explicit RowArena(std::size_t first_block = std::size_t{16} << 10);
  /// An arena whose blocks are slabs of `slabs` (a value larger than a slab gets a block
  /// of its own).
  explicit RowArena(std::shared_ptr<ArenaSlabs> slabs);
  ~RowArena();
  RowArena(const RowArena&) = delete;
  RowArena& operator=(const RowArena&) = delete;

  /// A packed copy of the row, kept in this arena. `before`, a row of this arena that
  /// the row follows in the ledger, lends its `_hash` text to the row's `_prev_hash`.
  const StoredRow* keep(RowView row, const StoredRow* before = nullptr);
  /// The row read from `text` and kept, when the text is exactly the row's stringify
  /// text (`js::pack_stringify_text_object`); null for any other text.
  const StoredRow* keep_stringify_text(std::string_view text, const StoredRow* before = nullptr);
  /// `keep_stringify_text` given the `_hash` text of the row before rather than the row
  /// (empty when there is none).
  const StoredRow* keep_stringify_text_after(std::string_view text, std::string_view before_hash);

  /// The bytes of the blocks taken from the heap.
  std::size_t reserved_bytes() const { return reserved_; }

  void* allocate(std::size_t size, std::size_t alignment) override;
  const char* keep_key(std::string_view key) override;
  const char* keep_text(std::string_view text) override;
  bool owns(const void* pointer) const;

 private:
  struct Block {
    enum class From { heap, mapping, slabs };  // slabs are given back by `ArenaSlabs`
    char* begin = nullptr;
    std::size_t size = 0;
    From from = From::heap;
  };
  struct KeyTable;
  Block new_block(std::size_t size);
  KeyTable& key_table();
  // Faults in the block being filled from `end_` on, to at least `needed`.
  void populate_to(std::uintptr_t needed);
  KeyTable& new_key_table();
  const char* copy_text(std::string_view text);
  const char* keep_key_found_or_new(std::string_view key);
  // Packs with `before_hash` (the `_hash` of the row before, or empty) lent, and places
  // the row over the packed value.
  template <class Pack>
  const StoredRow* keep_packed(std::string_view before_hash, Pack pack);
  std::vector<Block> blocks_;
  char* next_ = nullptr;
  char* end_ = nullptr;        // the end of the block's part faulted in
  char* block_end_ = nullptr;  // the end of the block being filled
  std::size_t next_block_;  // grows to 2 MiB
  std::size_t reserved_ = 0;
  std::shared_ptr<ArenaSlabs> slabs_;  // where blocks come from, when set
  std::unique_ptr<KeyTable> keys_;  // the keys kept once
  std::string_view lent_;            // while a row is kept: the text it may share
};

/// The row shared together with its arena: the arena lives while any of its rows does.
inline SharedRow shared_arena_row(const std::shared_ptr<RowArena>& arena, const StoredRow* row) {
  return SharedRow(arena, row);
}

}  // namespace ovik_kl::core::fsl
