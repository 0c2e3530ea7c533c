#pragma once
// Memory taken from the system in whole pages and given back when freed: the large
// tables of a ledger's index, which grow side by side on the load's threads. Freed into
// the heap of the thread that made it, a grown table's old storage would stay in that
// heap, where the tables that grow on other threads can't use it.

#include <cstddef>
#include <new>
#include <string_view>

namespace ovik_kl::core::fsl {

/// The size of the huge pages that memory is advised to take.
inline constexpr std::size_t kHugePage = std::size_t{2} << 20;

/// Blocks of at least this many bytes are mapped; smaller ones come from the heap.
inline constexpr std::size_t kMappedFrom = std::size_t{64} << 10;

/// `size` bytes, page-aligned when mapped (from `kMappedFrom` on); throws std::bad_alloc.
void* take_memory(std::size_t size, std::size_t alignment);
/// Gives back what `take_memory` gave, with the same size and alignment.
void give_back_memory(void* memory, std::size_t size, std::size_t alignment) noexcept;

/// Unmaps `size` bytes mapped at `memory`. The kernel frees a mapping's pages on the
/// thread that unmaps it, about 0.12 s a GiB of ordinary pages, so a large mapping is
/// first emptied in parts on the load's threads (freeing pages needs only a shared hold
/// of the address space), then unmapped.
void unmap_memory(void* memory, std::size_t size) noexcept;

/// Offers the huge pages that lie wholly within `size` bytes from `memory` to the kernel:
/// memory filled soon after it is taken (a large list made fresh) then faults in a huge
/// page at a time, where the system gives them, instead of a page at a time.
void advise_huge_pages(void* memory, std::size_t size) noexcept;

/// Faults in the pages of `size` bytes from `memory` (a page's bounds) for writing, in
/// one call: memory about to be filled front to back then takes no fault a page, which
/// on a virtual machine costs over twice as much for the same pages. Advice only: where
/// the kernel refuses, the pages fault in as they are written.
void populate_memory(void* memory, std::size_t size) noexcept;

/// Gives the whole pages within `size` bytes from `memory`, mapped by `take_memory`,
/// back to the system; they read as zeros when next touched.
void release_pages(void* memory, std::size_t size) noexcept;

/// Grows the heap of the calling thread's allocator by about `bytes` at once, and leaves
/// the room free: a thread's heap grows by the pages each allocation lacks, in one
/// `mprotect` a step, and every such call holds the whole address space for writing,
/// so every other thread's page faults and faulting-in of memory wait behind it. Room
/// grown once is grown again later with no call to the system; what is not used holds
/// no memory. Allocations from the main thread's heap, or from an allocator that keeps
/// no heap of its own a thread, take nothing from this.
void grow_thread_heap(std::size_t bytes) noexcept;

/// The free memory that the system holds in whole blocks of at least `block` bytes, read
/// from the text of /proc/buddyinfo: a line a memory zone, each giving the counts of its
/// free blocks of 1, 2, 4, ... pages of `page` bytes. Lines that are not such a list add
/// nothing.
std::size_t free_bytes_in_blocks(std::string_view buddyinfo, std::size_t page, std::size_t block);

/// Whether a system that reports its free blocks to the machine it runs on (a virtual
/// machine's free page reporting) reports blocks of `block` bytes, from the text of
/// /sys/module/page_reporting/parameters/page_reporting_order: the order of the smallest
/// block it reports, in pages of `page` bytes ("9\n"). A reported block is given back to
/// the host, so the first write of each of its pages costs the host a fault too. The
/// value is -1 (read unsigned) while nothing reports; any other text says no.
bool reports_free_blocks(std::string_view order_text, std::size_t page, std::size_t block);

/// Whether `bytes` of memory advised to take huge pages will find them free and ready:
/// the kernel then faults a huge page in at once, where without free ones it may first
/// compact memory to make them, and a load's threads waiting on that lose more than a
/// fault a page costs. Not where free huge pages are reported to a host: after a few
/// seconds free, every free huge page is, and faulting one in cost a load four times
/// what ordinary pages cost, which come first from free runs too short to be reported.
/// False when the system does not say.
bool huge_pages_ready(std::size_t bytes) noexcept;

/// A standard allocator over `take_memory`.
template <class T>
struct MappedAllocator {
  using value_type = T;
  MappedAllocator() = default;
  template <class U>
  MappedAllocator(const MappedAllocator<U>&) noexcept {}
  T* allocate(std::size_t n) {
    if (n > static_cast<std::size_t>(-1) / sizeof(T)) throw std::bad_array_new_length();
    return static_cast<T*>(take_memory(n * sizeof(T), alignof(T)));
  }
  void deallocate(T* p, std::size_t n) noexcept { give_back_memory(p, n * sizeof(T), alignof(T)); }
  template <class U>
  bool operator==(const MappedAllocator<U>&) const noexcept {
    return true;
  }
};

}  // namespace ovik_kl::core::fsl
