/*
 * Turns an attempt number and two clock readings into a capped exponential wait, or none once the
 * time is up; the shorter overload only adds a random fraction.
 */
#include "kl/runtime/retry_delay.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <random>

namespace ovik_kl::engine {

double retry_jitter_fraction() {
  thread_local std::mt19937_64 generator{[] {
    std::random_device device;
    std::seed_seq seed{device(), device(), device(), device()};
    return std::mt19937_64(seed);
  }()};
  constexpr double kTwoTo53 = 9007199254740992.0;
  // The shift leaves 53 bits, which a double holds exactly, so the largest result is (2^53 - 1) /
  // 2^53, still below 1.
  return static_cast<double>(generator() >> 11) / kTwoTo53;
}

std::optional<std::chrono::milliseconds> retry_delay(const RetryPolicy& policy, std::uint32_t attempt,
                                                     std::int64_t now_ms, std::int64_t started_ms, double fraction) {
  // Computed in a wider type: a clock far from the start must not wrap round into a
  // small elapsed time.
  const __int128 elapsed = std::max<__int128>(static_cast<__int128>(now_ms) - started_ms, 0);
  const bool gives_up = policy.give_up_after != std::chrono::milliseconds::max();
  if (gives_up && elapsed >= static_cast<__int128>(policy.give_up_after.count())) return std::nullopt;

  const unsigned shift = std::min<std::uint32_t>(attempt, 16);
  // A 64-bit base shifted by at most 16 fits in 128 bits, so the cap sees the true value: base
  // 1000 gives 8000 at attempt 3, and 32000 at attempt 5, cut to a cap of 30000.
  const __int128 grown = static_cast<__int128>(std::max<std::int64_t>(policy.base.count(), 0)) << shift;
  const std::int64_t delay =
      static_cast<std::int64_t>(std::min<__int128>(grown, std::max<std::int64_t>(policy.cap.count(), 0)));
  const double factor = policy.jitter > 0 ? policy.jitter * fraction : 1.0;
  const double scaled = std::round(factor * static_cast<double>(delay));
  // Negated so that NaN ends here too; the limit becomes 2^63 as a double, so what passes cannot
  // overflow the cast below.
  if (!(scaled < static_cast<double>(std::numeric_limits<std::int64_t>::max()))) {
    return std::chrono::milliseconds::max();
  }
  return std::chrono::milliseconds(static_cast<std::int64_t>(std::max(scaled, 0.0)));
}

std::optional<std::chrono::milliseconds> retry_delay(const RetryPolicy& policy, std::uint32_t attempt,
                                                     std::int64_t now_ms, std::int64_t started_ms) {
  return retry_delay(policy, attempt, now_ms, started_ms, retry_jitter_fraction());
}

}  // namespace ovik_kl::engine
