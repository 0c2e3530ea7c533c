// A program that starts its crash monitor and then crashes (or ends) as asked, run as a
// child by the crash tests. Built with debug information and a build id, and otherwise
// with the build's own flags (the release build has no frame pointers), so its dump is
// walked and named as the shipped program's would be.
//
//   crash_probe crash|inline|main-loop|overflow-io|overflow-pool|exit <dump path> [<monitor executable>]
//
// "inline" faults inside a function inlined into another inlined one. "main-loop" faults
// three calls deep inside an idle callback of a GLib main loop, after printing the
// return addresses of its callers that the C library's unwinder finds from there, one
// "frame 0x..." line each. "overflow-io" and "overflow-pool" recurse without end on one of the
// runtime's io threads and on one of its blocking-pool threads.
//
// Its own SIGSEGV handler, installed before the crash hook, runs after the hook (the hook
// restores it) and prints "handled 1" or "handled 0" before the process dies by the signal.

#include <execinfo.h>
#include <glib.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include "kl/runtime/runtime.hpp"
#include "tellvane/client/src/client_start.hpp"
#include "tellvane/native/monitor_start.hpp"

namespace crash_probe {

// A global that holds null: the compiler cannot prove the store faults, so it is kept.
int* volatile crash_target = nullptr;
// Zero: the recursion has no end the compiler could see.
volatile std::uint64_t recursion_limit = 0;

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

__attribute__((noinline)) void crash_three() {
  void* addresses[64];
  const int count = ::backtrace(addresses, 64);
  // From this function's caller on: the frames above it (the unwinder's own, and a
  // sanitizer's stand-in for it) are not those of the crash.
  int first = 0;
  while (first < count && addresses[first] != __builtin_return_address(0)) ++first;
  for (int i = first; i < count; ++i) std::printf("frame %p\n", addresses[i]);
  std::fflush(stdout);
  *crash_target = 3;
  asm volatile("" ::: "memory");
}

__attribute__((noinline)) void crash_two() {
  crash_three();
  asm volatile("" ::: "memory");
}

__attribute__((noinline)) void crash_one() {
  crash_two();
  asm volatile("" ::: "memory");
}

gboolean on_idle(gpointer) {
  crash_one();
  return G_SOURCE_REMOVE;
}

__attribute__((noinline)) void run_main_loop() {
  GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
  g_idle_add(on_idle, nullptr);
  g_main_loop_run(loop);
  g_main_loop_unref(loop);
}

__attribute__((noinline)) std::uint64_t recurse(std::uint64_t depth) {
  volatile char frame[256];
  frame[depth % sizeof(frame)] = static_cast<char>(depth);
  if (recursion_limit != 0 && depth >= recursion_limit) return depth;
  return recurse(depth + 1) + frame[0];
}

// Blocks the main thread until the recursion's crash ends the process.
[[noreturn]] void wait_for_crash() {
  for (;;) ::pause();
}

void overflow_on_io_thread() {
  boost::asio::io_context context;
  auto keep = boost::asio::make_work_guard(context);
  std::thread io([&context] { ovik_kl::engine::run_io_thread(context); });
  boost::asio::post(context, [] { recurse(0); });
  wait_for_crash();
}

void overflow_on_pool_thread() {
  ovik_kl::engine::BlockingPool pool(1);
  pool.post([] { recurse(0); });
  wait_for_crash();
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
  if (mode == "main-loop") crash_probe::run_main_loop();
  if (mode == "overflow-io") crash_probe::overflow_on_io_thread();
  if (mode == "overflow-pool") crash_probe::overflow_on_pool_thread();
  return 0;
}
