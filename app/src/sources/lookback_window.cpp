/*
 * Chooses between the requested and the configured day count, then clamps the choice.
 */
#include "app/src/sources/lookback_window.hpp"

#include <algorithm>

#include <fmt/format.h>

namespace zelto::sources {

std::uint32_t resolve_lookback_days(std::optional<std::int64_t> requested, std::uint32_t configured,
                                    const kl::LookbackWarning& warn) {
  // Held in 64 bits, so a large or negative request is compared before any narrowing.
  std::int64_t taken = configured;
  if (requested) {
    if (*requested >= 1 && *requested <= kl::kMaxLookbackDays) {
      taken = *requested;
    } else if (warn) {
      warn(fmt::format("a lookback window of {} days is not an integer from 1 to {}; reading the configured {} days "
                       "instead",
                       *requested, kl::kMaxLookbackDays, configured));
    }
  }
  // A configured 0 becomes 1 and 400 becomes 365; a request of 0 with 30 configured warns and
  // gives 30.
  return static_cast<std::uint32_t>(std::clamp<std::int64_t>(taken, 1, kl::kMaxLookbackDays));
}

}  // namespace zelto::sources
