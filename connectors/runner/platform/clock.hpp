#pragma once
// The runner's clock: epoch milliseconds now, and the UTC text every time field of the
// runner's records is written in.

#include <cstdint>
#include <string>

namespace zelto::runner {

/// UTC with milliseconds and a trailing "Z" ("1969-12-31T23:59:59.999Z" for -1); such
/// texts order in time when compared as bytes.
std::string iso_time_from_ms(std::int64_t ms);

}  // namespace zelto::runner
