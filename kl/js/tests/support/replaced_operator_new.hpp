#pragma once
// Every form of the global operator new and delete, replaced for the one test program
// that includes this header after defining, in its own file, the function told of each
// allocation before it is made:
//   void note_allocation(std::size_t size);
// An allocation test counts the blocks its code makes this way. Include it in one source
// file of a test program of its own: the replacement holds for the whole program.

#include <cstddef>
#include <cstdlib>
#include <new>

namespace replaced_operator_new {

// Out of line, so the compiler never pairs a visible malloc with an operator delete.
[[gnu::noinline]] inline void* counted_alloc(std::size_t size, std::size_t alignment) {
  note_allocation(size);
  if (size == 0) size = 1;
  void* p = alignment > alignof(std::max_align_t)
                ? std::aligned_alloc(alignment, (size + alignment - 1) / alignment * alignment)
                : std::malloc(size);
  if (p == nullptr) throw std::bad_alloc();
  return p;
}

[[gnu::noinline]] inline void counted_free(void* p) noexcept { std::free(p); }

}  // namespace replaced_operator_new

using replaced_operator_new::counted_alloc;
using replaced_operator_new::counted_free;

void* operator new(std::size_t size) { return counted_alloc(size, 0); }
void* operator new[](std::size_t size) { return counted_alloc(size, 0); }
void* operator new(std::size_t size, std::align_val_t a) { return counted_alloc(size, static_cast<std::size_t>(a)); }
void* operator new[](std::size_t size, std::align_val_t a) { return counted_alloc(size, static_cast<std::size_t>(a)); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  try {
    return counted_alloc(size, 0);
  } catch (...) {
    return nullptr;
  }
}
void* operator new[](std::size_t size, const std::nothrow_t& tag) noexcept { return operator new(size, tag); }
void operator delete(void* p) noexcept { counted_free(p); }
void operator delete[](void* p) noexcept { counted_free(p); }
void operator delete(void* p, std::size_t) noexcept { counted_free(p); }
void operator delete[](void* p, std::size_t) noexcept { counted_free(p); }
void operator delete(void* p, std::align_val_t) noexcept { counted_free(p); }
void operator delete[](void* p, std::align_val_t) noexcept { counted_free(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { counted_free(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { counted_free(p); }
