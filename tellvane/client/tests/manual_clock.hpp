#pragma once
// A telemetry clock whose wall and monotonic times move only when a test moves them;
// a wait ends when its condition holds or the monotonic time has passed its limit.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <limits>
#include <mutex>
#include <thread>

#include "tellvane/client/src/telemetry_clock.hpp"

namespace tellvane::testing {

class ManualClock final : public TelemetryClock {
 public:
  explicit ManualClock(std::uint64_t wall_ms = 1'700'000'000'000, std::int64_t mono_ms = 1'000'000)
      : wall_(wall_ms), mono_(mono_ms) {}

  std::uint64_t wall_ms() override { return wall_.load(); }
  std::chrono::milliseconds monotonic() override { return std::chrono::milliseconds(mono_.load()); }
  bool wait_for(std::unique_lock<std::mutex>& lock, std::condition_variable& signal, std::chrono::milliseconds timeout,
                const std::function<bool()>& done) override {
    const std::int64_t start = mono_.load();
    const std::int64_t limit = timeout.count() > std::numeric_limits<std::int64_t>::max() - start
                                   ? std::numeric_limits<std::int64_t>::max()
                                   : start + timeout.count();
    last_timeout_.store(timeout.count());
    waiting_.fetch_add(1);
    while (!done()) {
      if (mono_.load() >= limit) {
        waiting_.fetch_sub(1);
        return false;
      }
      signal.wait_for(lock, std::chrono::milliseconds(1));
    }
    waiting_.fetch_sub(1);
    return true;
  }

  /// Moves both clocks (or each by its own step).
  void advance(std::chrono::milliseconds wall, std::chrono::milliseconds mono) {
    wall_.fetch_add(static_cast<std::uint64_t>(wall.count()));
    mono_.fetch_add(mono.count());
  }
  void advance(std::chrono::milliseconds both) { advance(both, both); }
  void set_wall(std::uint64_t wall_ms) { wall_.store(wall_ms); }
  /// How many threads wait on this clock right now.
  int waiting() const { return waiting_.load(); }
  /// The time-out of the latest wait.
  std::chrono::milliseconds last_timeout() const { return std::chrono::milliseconds(last_timeout_.load()); }

 private:
  std::atomic<std::uint64_t> wall_;
  std::atomic<std::int64_t> mono_;
  std::atomic<int> waiting_{0};
  std::atomic<std::int64_t> last_timeout_{0};
};

/// Polls `condition` every millisecond of real time until it holds or 10 s passed.
inline bool eventually(const std::function<bool()>& condition) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!condition()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

/// The threads of this process right now.
inline std::size_t live_thread_count() {
  std::size_t count = 0;
  std::error_code error;
  for (std::filesystem::directory_iterator it("/proc/self/task", error), end; !error && it != end; it.increment(error)) {
    ++count;
  }
  return count;
}

/// Waits until the process is back to `count` threads: a detached thread that ends just
/// as the process exits would leave its thread-local state to the leak check.
inline bool threads_back_to(std::size_t count) {
  return eventually([&] { return live_thread_count() <= count; });
}

/// Moves `clock` by `step` each millisecond of real time until `condition` holds (at
/// most 10 s): a thread that began a timed wait just after a move still gets its end.
inline bool advance_until(ManualClock& clock, std::chrono::milliseconds step, const std::function<bool()>& condition) {
  return eventually([&] {
    if (condition()) return true;
    clock.advance(step);
    return false;
  });
}

}  // namespace tellvane::testing
