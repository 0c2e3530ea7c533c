#pragma once
// The telemetry client's threads are detached. A test that let their work end waits (a
// while at most) until they are gone before it returns, so that the leak check at the
// process's exit never meets one still tearing down the crypto library's per-thread
// state.

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <system_error>
#include <thread>

namespace tellvane::testing {

/// The threads of this process, the calling one included.
inline std::size_t threads_of_this_process() {
  std::error_code error;
  std::size_t count = 0;
  for (std::filesystem::directory_iterator it("/proc/self/task", error), end; !error && it != end;
       it.increment(error)) {
    ++count;
  }
  return count;
}

/// Waits until this process runs `threads` threads at most, or `limit` has passed.
inline void wait_for_threads_to_end(std::size_t threads = 1,
                                    std::chrono::milliseconds limit = std::chrono::milliseconds(5000)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (threads_of_this_process() > threads && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

}  // namespace tellvane::testing
