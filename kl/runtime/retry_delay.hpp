#pragma once
// The one delay rule of every retry with back-off in the program (the runs of a mail
// source, the opening of the knowledge layer): an exponential delay, capped, with full
// jitter, and a time after which nobody tries again.

#include <chrono>
#include <cstdint>
#include <optional>

namespace ovik_kl::engine {

/// The back-off of one kind of retry. `give_up_after` of `milliseconds::max()` never
/// gives up; a `jitter` of 0 (or less) waits the whole capped delay.
struct RetryPolicy {
  std::chrono::milliseconds base{1000};
  std::chrono::milliseconds cap{30000};
  std::chrono::milliseconds give_up_after{120000};
  double jitter = 1.0;
};

/// A uniformly random fraction in [0, 1): the top 53 bits of the next 64-bit value of the
/// calling thread's own generator (seeded once per thread) divided by 2^53.
double retry_jitter_fraction();

/// The delay before attempt `attempt` is tried again, or none once `give_up_after` has
/// passed since `started_ms` (elapsed time counts as 0 when the clock went back):
/// round(factor × min(base << min(attempt, 16), cap)) milliseconds, halves away from
/// zero, where factor = jitter × `fraction` when jitter > 0, else 1.
std::optional<std::chrono::milliseconds> retry_delay(const RetryPolicy& policy, std::uint32_t attempt,
                                                     std::int64_t now_ms, std::int64_t started_ms, double fraction);

/// `retry_delay` with `retry_jitter_fraction()` of the calling thread.
std::optional<std::chrono::milliseconds> retry_delay(const RetryPolicy& policy, std::uint32_t attempt,
                                                     std::int64_t now_ms, std::int64_t started_ms);

}  // namespace ovik_kl::engine
