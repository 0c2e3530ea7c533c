#include "connectors/runner/platform/signal_stack.hpp"

#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>

namespace zelto::runner {

namespace {

// The stack this thread was given, taken down at the thread's end: thread-local
// destructors run on the ending thread, before its memory goes.
class ThreadSignalStack {
 public:
  ~ThreadSignalStack() {
    if (mapping_ == nullptr) return;
    stack_t current{};
    if (::sigaltstack(nullptr, &current) == 0 && current.ss_sp == usable_) {
      stack_t off{};
      off.ss_flags = SS_DISABLE;
      // Refused while a handler runs on it; the memory then stays, as it must.
      if (::sigaltstack(&off, nullptr) != 0) return;
    }
    ::munmap(mapping_, mapped_bytes_);
  }

  bool give() {
    if (mapping_ != nullptr) return true;
    stack_t current{};
    if (::sigaltstack(nullptr, &current) != 0) return false;
    if ((current.ss_flags & SS_DISABLE) == 0) return true;
    const auto page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
    std::size_t usable = kSignalStackBytes;
    if (const long least = ::sysconf(_SC_SIGSTKSZ); least > 0) usable = std::max(usable, static_cast<std::size_t>(least));
    usable = (usable + page - 1) / page * page;
    void* mapping = ::mmap(nullptr, usable + page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
    if (mapping == MAP_FAILED) return false;
    // The guard page: a stack grows down, so it sits at the lowest address.
    ::mprotect(mapping, page, PROT_NONE);
    stack_t stack{};
    stack.ss_sp = static_cast<char*>(mapping) + page;
    stack.ss_size = usable;
    if (::sigaltstack(&stack, nullptr) != 0) {
      ::munmap(mapping, usable + page);
      return false;
    }
    mapping_ = mapping;
    mapped_bytes_ = usable + page;
    usable_ = stack.ss_sp;
    return true;
  }

 private:
  void* mapping_ = nullptr;
  std::size_t mapped_bytes_ = 0;
  void* usable_ = nullptr;
};

thread_local ThreadSignalStack t_signal_stack;

}  // namespace

bool give_thread_signal_stack() { return t_signal_stack.give(); }

}  // namespace zelto::runner
