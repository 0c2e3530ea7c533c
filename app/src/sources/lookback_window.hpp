#pragma once
// The look-back window a registration reads: the one the caller asks for when it is a
// count of days from 1 to 365, else the configured one, held to 1-365 either way.

#include <cstdint>
#include <optional>

#include "app/src/kl/lookback_days.hpp"

namespace zelto::sources {

/// The requested value when it lies from 1 to 365; none takes the configured value
/// silently; any other value logs "a lookback window of <requested> days is not an
/// integer from 1 to 365; reading the configured <configured> days instead" through
/// `warn` and takes the configured value. The result is raised to 1 and lowered to 365,
/// which only ever changes a configured value.
std::uint32_t resolve_lookback_days(std::optional<std::int64_t> requested, std::uint32_t configured,
                                    const kl::LookbackWarning& warn = kl::log_lookback_warning);

}  // namespace zelto::sources
