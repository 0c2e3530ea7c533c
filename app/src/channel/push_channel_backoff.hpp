#pragma once
// How long the push channel waits before it connects again: a jittered delay that grows
// with the sessions in a row that ended within a minute, and resets after one that
// lasted.

#include <chrono>
#include <cstdint>

namespace zelto::channel {

/// A session that stayed connected this long (in whole seconds) resets the count.
inline constexpr std::chrono::seconds kLastingSession{60};

/// The delay after `attempts` short sessions with the random `fraction` (clamped to
/// [0, 1] first): fraction x 30 s for none; min(2^min(n, 16), 60) x (0.8 + 0.4 x
/// fraction) s for n >= 1, in nanoseconds.
std::chrono::nanoseconds push_channel_backoff(std::uint32_t attempts, double fraction);

/// The count after a session that stayed connected `connected` (zero when it never
/// connected): 0 after a lasting session, else one more, saturating.
std::uint32_t next_attempt_count(std::uint32_t attempts, std::chrono::nanoseconds connected);

/// A uniformly random fraction in [0, 1) from a per-thread generator: the top 53 bits
/// of a random 64-bit number, scaled by 2^-53.
double random_backoff_fraction();

}  // namespace zelto::channel
