/*
 * Puts the clock interface on the system's clocks and hands every caller the same instance.
 * Deadlines are taken from the steady clock, so setting the wall clock neither stretches nor
 * shortens a wait.
 */
#include "tellvane/client/src/telemetry_clock.hpp"

#include "connectors/runner/platform/clock.hpp"

namespace tellvane {

namespace {

class RealTelemetryClock final : public TelemetryClock {
 public:
  std::uint64_t wall_ms() override { return static_cast<std::uint64_t>(zelto::runner::system_now_ms()); }
  std::chrono::milliseconds monotonic() override {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch());
  }
  bool wait_for(std::unique_lock<std::mutex>& lock, std::condition_variable& signal, std::chrono::milliseconds timeout,
                const std::function<bool()>& done) override {
    using Steady = std::chrono::steady_clock;
    const Steady::time_point now = Steady::now();
    // A time-out the clock cannot add is a wait without a limit.
    if (timeout >= std::chrono::duration_cast<std::chrono::milliseconds>(Steady::time_point::max() - now)) {
      // With milliseconds::max(), now + timeout would overflow; this wait returns only when done()
      // holds, hence the plain true.
      signal.wait(lock, done);
      return true;
    }
    // The fixed deadline keeps spurious wake-ups from restarting the time-out.
    return signal.wait_until(lock, now + timeout, done);
  }
};

}  // namespace

std::shared_ptr<TelemetryClock> real_telemetry_clock() {
  static const std::shared_ptr<TelemetryClock> clock = std::make_shared<RealTelemetryClock>();
  return clock;
}

}  // namespace tellvane
