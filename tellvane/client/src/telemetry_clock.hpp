#pragma once
// The one time source of the client's threads: the wall clock (what is written into
// payloads and markers), a monotonic clock (what grace periods and deadlines are
// measured on) and the blocking wait those threads sleep in. Tests hand in a clock whose
// time they move by hand.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>

namespace tellvane {

class TelemetryClock {
 public:
  virtual ~TelemetryClock() = default;
  /// Milliseconds since 1970; 0 when the wall clock reads earlier.
  virtual std::uint64_t wall_ms() = 0;
  /// Monotonic time from an arbitrary origin; never goes back.
  virtual std::chrono::milliseconds monotonic() = 0;
  /// With `lock` held on `signal`'s mutex: waits until `done()` holds or `timeout` of
  /// monotonic time has passed; gives `done()`. Spurious wake-ups are absorbed here.
  virtual bool wait_for(std::unique_lock<std::mutex>& lock, std::condition_variable& signal,
                        std::chrono::milliseconds timeout, const std::function<bool()>& done) = 0;
};

/// The system's clocks; wall time is `system_now_ms`.
std::shared_ptr<TelemetryClock> real_telemetry_clock();

}  // namespace tellvane
