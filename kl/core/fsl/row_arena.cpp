#include "kl/core/fsl/row_arena.hpp"

#include <sys/mman.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>

#include <boost/unordered/unordered_flat_map.hpp>

#include "kl/core/fsl/mapped_memory.hpp"

namespace ovik_kl::core::fsl {
namespace {

constexpr std::size_t kLargestBlock = kHugePage;

// Keys up to this long are kept once an arena, up to this many of them: row after row
// names the same members, while keys that are data (a map's ids) are copied where they
// stand.
constexpr std::size_t kSharedKeyLength = 64;
constexpr std::size_t kSharedKeys = 8192;
// A member finds its key within 2 GiB of it. The keys kept once are kept anew when the
// arena fills a block this far from where it first kept them: every block filled in
// between lies within this of that place, so tables reach the keys kept in any of them.
constexpr std::uintptr_t kKeyReach = std::uintptr_t{1} << 29;
// String values up to this long are kept once where they repeat soon after: the kinds,
// actors and names a ledger's rows take from a few, whose copies would be a good part of
// an arena's memory.
constexpr std::size_t kSharedTextLength = 24;

}  // namespace

struct RowArena::KeyTable {
  boost::unordered_flat_map<std::string_view, const char*> places;
  // The places last found, by `PackedAllocator::lately_slot`: the few member names of a
  // ledger's rows come back row after row and are found here first.
  std::array<const char*, PackedAllocator::kLatelySlots> recent{};
  // The same for short string values (their bytes carry no length, so it is kept here).
  std::array<std::string_view, PackedAllocator::kLatelySlots> recent_texts{};

  // Where the arena filled when these keys started to be kept (null before its first
  // block).
  const char* anchor = nullptr;

  // The arena now fills `block`: the keys are forgotten when it lies too far from them.
  void fill_from(const char* block) {
    const auto at = reinterpret_cast<std::uintptr_t>(block);
    const auto from = reinterpret_cast<std::uintptr_t>(anchor);
    if (anchor != nullptr && (at > from ? at - from : from - at) < kKeyReach) return;
    places.clear();
    recent.fill(nullptr);
    anchor = block;
  }
};

// `size` bytes (a multiple of a huge page) of memory mapped at a huge page's bounds (the
// mapping is made larger and trimmed), kept to ordinary pages when not `huge`; null when
// nothing can be mapped. When `huge`, the kernel is asked for huge pages only while it
// has enough of them free and ready (`huge_pages_ready`): a fault then takes one whole,
// clearing 2 MiB at once, where faulting ordinary pages in one by one costs several
// times as much; but a fault of memory so advised, with none free, waits while the
// kernel compacts memory to make one, and one of a free huge page that a virtual machine
// has given back to its host waits for the host to fault in each of its pages; the
// loads' threads, faulting side by side, waited longer for either than ordinary pages
// cost them. With `reserve`, the pages are not counted against the system's memory
// until written, and the mapping stays apart from the ordinary ones the heap and the
// index make next to it: the kernel would join those to it, and each such join holds
// back the faults in it.
static char* map_aligned(std::size_t size, bool huge, bool reserve) {
  const int flags = MAP_PRIVATE | MAP_ANONYMOUS | (reserve ? MAP_NORESERVE : 0);
  void* mapped = ::mmap(nullptr, size + kLargestBlock, PROT_READ | PROT_WRITE, flags, -1, 0);
  if (mapped == MAP_FAILED) return nullptr;
  auto begin = reinterpret_cast<std::uintptr_t>(mapped);
  std::uintptr_t aligned = (begin + kLargestBlock - 1) & ~(std::uintptr_t{kLargestBlock} - 1);
  if (aligned > begin) ::munmap(mapped, aligned - begin);
  if (std::uintptr_t tail = begin + size + kLargestBlock - (aligned + size); tail > 0) {
    ::munmap(reinterpret_cast<void*>(aligned + size), tail);
  }
  // Advice only: a refusal changes nothing.
  if (!huge) {
    ::madvise(reinterpret_cast<void*>(aligned), size, MADV_NOHUGEPAGE);
  } else if (huge_pages_ready(size)) {
    advise_huge_pages(reinterpret_cast<void*>(aligned), size);
  }
  return reinterpret_cast<char*>(aligned);
}

// The first region a load's slabs reserve: what the arenas are expected to take and a
// quarter more; later regions are an eighth of it. Unknown, regions of 64 MiB.
static std::size_t first_region(std::size_t expected_bytes) {
  constexpr std::size_t kUnknown = std::size_t{64} << 20;
  const std::size_t wanted = expected_bytes == 0 ? kUnknown : expected_bytes + expected_bytes / 4;
  return std::max(kLargestBlock, (wanted + kLargestBlock - 1) & ~(kLargestBlock - 1));
}

ArenaSlabs::ArenaSlabs(bool huge_pages, std::size_t expected_bytes)
    : huge_pages_(huge_pages), next_region_(first_region(expected_bytes)),
      later_regions_(expected_bytes == 0 ? next_region_
                                         : std::max(kLargestBlock, (next_region_ / 8) & ~(kLargestBlock - 1))) {}

ArenaSlabs::~ArenaSlabs() {
  for (const Region& region : regions_) {
    if (region.mapped) {
      unmap_memory(region.begin, region.size);
    } else {
      ::operator delete(region.begin, region.size);
    }
  }
}

char* ArenaSlabs::take() {
  static_assert(kLargestBlock % kSlab == 0);
  std::lock_guard hold(lock_);
  if (next_ == end_) {
    regions_.reserve(regions_.size() + 1);
    std::size_t size = next_region_;
    char* begin = map_aligned(size, huge_pages_, true);
    const bool mapped = begin != nullptr;
    if (!mapped) {
      size = kLargestBlock;
      begin = static_cast<char*>(::operator new(size));
    }
    regions_.push_back(Region{begin, size, mapped});
    next_region_ = later_regions_;
    next_ = begin;
    end_ = begin + size;
  }
  char* slab = next_;
  next_ += kSlab;
  return slab;
}

RowArena::RowArena(std::size_t first_block) : next_block_(first_block) {}

RowArena::RowArena(std::shared_ptr<ArenaSlabs> slabs) : next_block_(ArenaSlabs::kSlab), slabs_(std::move(slabs)) {}

RowArena::~RowArena() {
  for (const Block& block : blocks_) {
    if (block.from == Block::From::mapping) {
      ::munmap(block.begin, block.size);
    } else if (block.from == Block::From::heap) {
      ::operator delete(block.begin, block.size);
    }
  }
}

RowArena::Block RowArena::new_block(std::size_t size) {
  if (slabs_ && size == ArenaSlabs::kSlab) {
    char* slab = slabs_->take();
    reserved_ += size;
    return Block{slab, size, Block::From::slabs};
  }
  if (size == kLargestBlock) {
    if (char* page = map_aligned(kLargestBlock, true, false)) {
      reserved_ += size;
      return Block{page, size, Block::From::mapping};
    }
  }
  reserved_ += size;
  return Block{static_cast<char*>(::operator new(size)), size, Block::From::heap};
}

void* RowArena::allocate(std::size_t size, std::size_t alignment) {
  auto at = reinterpret_cast<std::uintptr_t>(next_);
  std::uintptr_t aligned = (at + alignment - 1) & ~(std::uintptr_t{alignment} - 1);
  if (next_ == nullptr || aligned + size > reinterpret_cast<std::uintptr_t>(end_)) {
    // A value larger than a block gets a block of its own, so the block being filled
    // keeps its room for the values after it.
    std::size_t wanted = size + alignment;
    const std::size_t largest = slabs_ ? ArenaSlabs::kSlab : kLargestBlock;
    blocks_.reserve(blocks_.size() + 1);  // so the block is never lost to a failed push
    if (wanted > largest) {
      Block block = new_block(wanted);
      blocks_.push_back(block);
      auto begin = reinterpret_cast<std::uintptr_t>(block.begin);
      return reinterpret_cast<void*>((begin + alignment - 1) & ~(std::uintptr_t{alignment} - 1));
    }
    if (next_ != nullptr && aligned + size <= reinterpret_cast<std::uintptr_t>(block_end_)) {
      populate_to(aligned + size);
      next_ = reinterpret_cast<char*>(aligned + size);
      return reinterpret_cast<void*>(aligned);
    }
    std::size_t block_size = std::max(next_block_, wanted);
    next_block_ = std::min(largest, next_block_ * 2);
    Block block = new_block(block_size);
    blocks_.push_back(block);
    next_ = block.begin;
    block_end_ = block.begin + block_size;
    end_ = block.from == Block::From::heap ? block_end_ : block.begin;
    if (keys_) keys_->fill_from(next_);
    at = reinterpret_cast<std::uintptr_t>(next_);
    aligned = (at + alignment - 1) & ~(std::uintptr_t{alignment} - 1);
    if (aligned + size > reinterpret_cast<std::uintptr_t>(end_)) populate_to(aligned + size);
  }
  next_ = reinterpret_cast<char*>(aligned + size);
  return reinterpret_cast<void*>(aligned);
}

// A mapped block is faulted in a step at a time as it fills, each step in one call:
// taken a fault a page, the pages cost a load about a sixth of its time, over twice what
// the call costs for them; a whole block at once would leave up to a block a thread
// faulted in and unused after its last row, a step leaves at most 256 KiB. Steps of 64 KiB
// made four times the calls for the same pages.
void RowArena::populate_to(std::uintptr_t needed) {
  constexpr std::uintptr_t kStep = std::uintptr_t{256} << 10;
  constexpr std::uintptr_t kPage = 4096;
  const auto from = reinterpret_cast<std::uintptr_t>(end_);
  const std::uintptr_t to = std::min(reinterpret_cast<std::uintptr_t>(block_end_),
                                     (std::max(needed, from + kStep) + kPage - 1) & ~(kPage - 1));
  populate_memory(end_, to - from);
  end_ = reinterpret_cast<char*>(to);
}

bool RowArena::owns(const void* pointer) const {
  auto p = reinterpret_cast<std::uintptr_t>(pointer);
  // The newest block first: a value freed during a load was almost always just made.
  return std::any_of(blocks_.rbegin(), blocks_.rend(), [p](const Block& block) {
    auto begin = reinterpret_cast<std::uintptr_t>(block.begin);
    return p >= begin && p < begin + block.size;
  });
}

namespace {

// The `_hash` text of the row, when there is one and it is a text.
std::string_view hash_text_of(const StoredRow* row) {
  if (row == nullptr) return {};
  js::ValueView hash = row->if_contains("_hash");
  return hash && hash.is_string() ? std::string_view(hash.get_string()) : std::string_view();
}

}  // namespace

template <class Pack>
const StoredRow* RowArena::keep_packed(std::string_view before_hash, Pack pack) {
  // Every `_prev_hash` of a chain repeats the `_hash` of the row before it.
  lent_ = {};
  if (!before_hash.empty() && owns(before_hash.data())) lent_ = before_hash;
  const js::PackedValue* packed = pack();
  lent_ = {};
  if (packed == nullptr) return nullptr;
  return ::new (allocate(sizeof(StoredRow), alignof(StoredRow))) StoredRow(*packed);
}

const StoredRow* RowArena::keep(RowView row, const StoredRow* before) {
  return keep_packed(hash_text_of(before), [&] { return &js::pack_value(row, *this); });
}

const StoredRow* RowArena::keep_stringify_text(std::string_view text, const StoredRow* before) {
  return keep_stringify_text_after(text, hash_text_of(before));
}

const StoredRow* RowArena::keep_stringify_text_after(std::string_view text, std::string_view before_hash) {
  return keep_packed(before_hash, [&] { return js::pack_stringify_text_object(text, *this); });
}

// Once an arena: the table is found on every key and short text kept.
[[gnu::noinline]] RowArena::KeyTable& RowArena::new_key_table() {
  keys_ = std::make_unique<KeyTable>();
  keys_->anchor = next_;
  remember_keys(keys_->recent.data());
  return *keys_;
}

inline RowArena::KeyTable& RowArena::key_table() { return keys_ ? *keys_ : new_key_table(); }

// A copy of the text: where the part of the block faulted in has room, the bump of a
// pointer, as `allocate` makes it, without the call.
inline const char* RowArena::copy_text(std::string_view text) {
  char* place = nullptr;
  if (next_ != nullptr && static_cast<std::size_t>(end_ - next_) >= text.size()) {
    place = next_;
    next_ += text.size();
  } else {
    place = static_cast<char*>(allocate(text.size(), 1));
  }
  std::memcpy(place, text.data(), text.size());
  return place;
}

const char* RowArena::keep_text(std::string_view text) {
  if (!lent_.empty() && text == lent_) return lent_.data();
  if (text.empty() || text.size() > kSharedTextLength) return copy_text(text);
  std::string_view& recent = key_table().recent_texts[lately_slot(text)];
  if (js::same_text(recent, text)) return recent.data();
  const char* place = copy_text(text);
  recent = std::string_view(place, text.size());
  return place;
}

SharedRow make_stored_row(RowView row) {
  auto arena = std::make_shared<RowArena>(512);
  return shared_arena_row(arena, arena->keep(row));
}

// A key found among those kept last takes no more than a look there; the rest are kept
// by a call of their own.
const char* RowArena::keep_key(std::string_view key) {
  if (key.size() <= kSharedKeyLength && keys_ != nullptr) {
    const char* const recent = keys_->recent[lately_slot(key)];
    if (recent != nullptr && js::same_text(js::packed_key_text(recent), key)) return recent;
  }
  return keep_key_found_or_new(key);
}

[[gnu::noinline]] const char* RowArena::keep_key_found_or_new(std::string_view key) {
  if (key.size() > kSharedKeyLength) return PackedAllocator::keep_key(key);
  const char*& recent = key_table().recent[lately_slot(key)];
  if (recent != nullptr && js::same_text(js::packed_key_text(recent), key)) return recent;
  auto found = keys_->places.find(key);
  if (found != keys_->places.end()) return recent = found->second;
  const char* place = PackedAllocator::keep_key(key);
  if (keys_->places.size() < kSharedKeys) {
    keys_->places.emplace(std::string_view(place, key.size()), place);
    recent = place;
  }
  return place;
}

}  // namespace ovik_kl::core::fsl
