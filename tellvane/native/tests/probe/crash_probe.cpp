// A program that starts its crash monitor and then crashes (or ends) as asked, run as a
// child by the crash tests. Built with frame pointers, debug information and a build id,
// so its dump can be walked and named.
//
//   crash_probe crash|inline|exit <dump path> [<monitor executable>]
//
// "inline" faults inside a function inlined into another inlined one.
//
// Its own SIGSEGV handler, installed before the crash hook, runs after the hook (the hook
// restores it) and prints "handled 1" or "handled 0" before the process dies by the signal.

#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "tellvane/client/src/client_start.hpp"
#include "tellvane/native/monitor_start.hpp"

namespace crash_probe {

// A global that holds null: the compiler cannot prove the store faults, so it is kept.
int* volatile crash_target = nullptr;

__attribute__((noinline)) void crash_here() {
  *crash_target = 42;
  asm volatile("" ::: "memory");
}

__attribute__((noinline)) void crash_caller() {
  crash_here();
  asm volatile("" ::: "memory");
}

[[gnu::always_inline]] inline void store_inner() { *crash_target = 7; }

[[gnu::always_inline]] inline void store_outer() { store_inner(); }

__attribute__((noinline)) void crash_inlined() {
  store_outer();
  asm volatile("" ::: "memory");
}

void after_hook(int signo) {
  const char* text = tellvane::last_crash_request_handled() ? "handled 1\n" : "handled 0\n";
  (void)!::write(STDOUT_FILENO, text, std::strlen(text));
  ::signal(signo, SIG_DFL);
  ::raise(signo);
}

}  // namespace crash_probe

int main(int argc, char** argv) {
  tellvane::run_crash_monitor_if_asked();
  const rlimit no_core{0, 0};
  ::setrlimit(RLIMIT_CORE, &no_core);
  if (argc < 3) return 64;
  const std::string mode = argv[1];
  ::signal(SIGSEGV, crash_probe::after_hook);
  tellvane::MonitorStartOptions options;
  if (argc > 3) options.executable = argv[3];
  auto handle = tellvane::start_crash_monitor(argv[2], options);
  if (!handle) {
    std::fprintf(stdout, "start failed: %s\n", handle.error().message.c_str());
    return 65;
  }
  std::fflush(stdout);
  if (mode == "crash") crash_probe::crash_caller();
  if (mode == "inline") crash_probe::crash_inlined();
  return 0;
}
