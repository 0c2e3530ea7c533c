/*
 * Turns a count of short sessions and a supplied fraction into a delay, and steps that count after
 * a session. Both are pure functions; the one piece of state is the per-thread generator behind
 * the random fraction.
 */
#include "app/src/channel/push_channel_backoff.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <random>

namespace zelto::channel {

std::chrono::nanoseconds push_channel_backoff(std::uint32_t attempts, double fraction) {
  // NaN clamps to 0 as well, so no delay is ever undefined.
  const double share = std::isnan(fraction) ? 0.0 : std::clamp(fraction, 0.0, 1.0);
  double seconds = 0;
  if (attempts == 0) {
    seconds = share * 30.0;
  } else {
    // The count is capped before the cast, as the largest one would turn negative as an int. 3
    // attempts give a base of 8 s; 6 give 64, cut to 60.
    const double base = std::min(std::ldexp(1.0, static_cast<int>(std::min<std::uint32_t>(attempts, 16))), 60.0);
    seconds = base * (0.8 + 0.4 * share);
  }
  return std::chrono::nanoseconds(static_cast<std::int64_t>(std::llround(seconds * 1e9)));
}

std::uint32_t next_attempt_count(std::uint32_t attempts, std::chrono::nanoseconds connected) {
  if (std::chrono::duration_cast<std::chrono::seconds>(connected) >= kLastingSession) return 0;
  if (attempts == std::numeric_limits<std::uint32_t>::max()) return attempts;
  return attempts + 1;
}

double random_backoff_fraction() {
  thread_local std::mt19937_64 generator{std::random_device{}()};
  return static_cast<double>(generator() >> 11) * 0x1.0p-53;
}

}  // namespace zelto::channel
