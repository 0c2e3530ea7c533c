#include "kl/core/fsl/mapped_memory.hpp"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "kl/core/fsl/load_threads.hpp"
#include "kl/js/ascii_space.hpp"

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

void unmap_memory(void* memory, std::size_t size) noexcept {
  constexpr std::size_t kPart = std::size_t{64} << 20;
  const std::size_t parts = std::min<std::size_t>(load_threads(0), size / kPart);
  if (parts > 1) {
    // Parts of whole pages, the last one taking the rest: none reaches past the mapping.
    const std::size_t share = (size / parts) & ~(kHugePage - 1);
    try {
      run_side_by_side(parts, [&](std::size_t part) {
        const std::size_t length = part + 1 == parts ? size - part * share : share;
        ::madvise(static_cast<char*>(memory) + part * share, length, MADV_DONTNEED);
      });
    } catch (...) {
      // No threads to be had: the unmap frees every page on this thread.
    }
  }
  ::munmap(memory, size);
}

namespace {

// `advice` for the whole pages of `page` bytes within the range, and for nothing past it.
// Advice only: a refusal changes nothing.
void advise_whole_pages(void* memory, std::size_t size, std::uintptr_t page, int advice) noexcept {
  const auto begin = reinterpret_cast<std::uintptr_t>(memory);
  const std::uintptr_t first = (begin + page - 1) & ~(page - 1);
  const std::uintptr_t last = (begin + size) & ~(page - 1);
  if (memory == nullptr || last <= first) return;
  ::madvise(reinterpret_cast<void*>(first), last - first, advice);
}

}  // namespace

void advise_huge_pages(void* memory, std::size_t size) noexcept {
  advise_whole_pages(memory, size, kHugePage, MADV_HUGEPAGE);
}

void populate_memory(void* memory, std::size_t size) noexcept {
#ifndef MADV_POPULATE_WRITE
  constexpr int MADV_POPULATE_WRITE = 23;  // Linux 5.14 on; older kernels refuse it
#endif
  if (memory != nullptr && size > 0) ::madvise(memory, size, MADV_POPULATE_WRITE);
}

void release_pages(void* memory, std::size_t size) noexcept { advise_whole_pages(memory, size, 4096, MADV_DONTNEED); }

void grow_thread_heap(std::size_t bytes) noexcept {
  // Blocks just below the size from which the allocator maps a block of its own (128 KiB
  // unless set lower), each growing the heap by its size, one call each; freed
  // together, they leave one free run at the heap's top, whose pages the allocator may
  // give back to the system while the heap's room stays open for the thread's growth.
  constexpr std::size_t kBlock = std::size_t{124} << 10;
  constexpr std::size_t kMostBlocks = 64;
  std::array<void*, kMostBlocks> blocks{};
  const std::size_t count = std::min(kMostBlocks, bytes / kBlock);
  std::size_t taken = 0;
  for (; taken < count; ++taken) {
    blocks[taken] = std::malloc(kBlock);
    if (blocks[taken] == nullptr) break;
    // Written, so the allocation is not left out as unused.
    *static_cast<volatile char*>(blocks[taken]) = 0;
  }
  while (taken > 0) std::free(blocks[--taken]);
}

std::size_t free_bytes_in_blocks(std::string_view buddyinfo, std::size_t page, std::size_t block) {
  std::size_t total = 0;
  while (!buddyinfo.empty()) {
    const std::size_t end = buddyinfo.find('\n');
    std::string_view line = buddyinfo.substr(0, end);
    buddyinfo.remove_prefix(end == std::string_view::npos ? buddyinfo.size() : end + 1);
    // "Node 0, zone   Normal   1019   1334 ...": the counts follow the zone's name.
    const std::size_t zone = line.find("zone");
    if (zone == std::string_view::npos) continue;
    line.remove_prefix(zone + 4);
    const std::size_t name = line.find_first_not_of(' ');
    if (name == std::string_view::npos) continue;
    line.remove_prefix(name);
    line.remove_prefix(std::min(line.size(), line.find(' ')));
    std::size_t size = page;
    std::size_t zone_total = 0;
    bool counts = true;
    for (;;) {
      const std::size_t at = line.find_first_not_of(' ');
      if (at == std::string_view::npos) break;
      line.remove_prefix(at);
      std::size_t count = 0;
      const auto [next, error] = std::from_chars(line.data(), line.data() + line.size(), count);
      if (error != std::errc() || (next != line.data() + line.size() && *next != ' ')) {
        counts = false;
        break;
      }
      line.remove_prefix(static_cast<std::size_t>(next - line.data()));
      if (size >= block) zone_total += count * size;
      size *= 2;
    }
    if (counts) total += zone_total;
  }
  return total;
}

bool reports_free_blocks(std::string_view order_text, std::size_t page, std::size_t block) {
  order_text = js::trim_ascii_end(order_text, js::kAsciiWhiteSpace);
  unsigned order = 0;
  const auto [end, error] = std::from_chars(order_text.data(), order_text.data() + order_text.size(), order);
  if (error != std::errc() || end != order_text.data() + order_text.size() || page == 0) return false;
  // Blocks of `block` bytes are reported when the smallest reported block is no larger.
  return order < 64 && (std::uint64_t{1} << order) <= block / page;
}

namespace {

// Up to `size` bytes of a file's text; empty when it can't be read or is longer.
std::string_view read_small_file(const char* path, char* text, std::size_t size) {
  std::FILE* file = std::fopen(path, "re");
  if (file == nullptr) return {};
  const std::size_t read = std::fread(text, 1, size, file);
  std::fclose(file);
  return read == size ? std::string_view() : std::string_view(text, read);
}

// Read once: a reporting driver registers as the system starts.
bool huge_pages_reported(std::size_t page) {
  static const bool reported = [page] {
    char text[64];
    return reports_free_blocks(
        read_small_file("/sys/module/page_reporting/parameters/page_reporting_order", text, sizeof text), page,
        kHugePage);
  }();
  return reported;
}

}  // namespace

bool huge_pages_ready(std::size_t bytes) noexcept {
  const long page = ::sysconf(_SC_PAGESIZE);
  if (page <= 0 || huge_pages_reported(static_cast<std::size_t>(page))) return false;
  char text[16384];
  const std::string_view buddyinfo = read_small_file("/proc/buddyinfo", text, sizeof text);
  if (buddyinfo.empty()) return false;
  return free_bytes_in_blocks(buddyinfo, static_cast<std::size_t>(page), kHugePage) >= bytes;
}

}  // namespace ovik_kl::core::fsl
