#pragma once
// The moment a simulated context's world was run to, as its window title shows it.

#include <string>
#include <string_view>

namespace zelto::context {

/// An RFC 3339 date-time with an offset ("Z" or "+02:00"), an optional fraction of a
/// second, and "T", "t" or a blank between date and time, becomes its UTC moment as
/// "YYYY-MM-DD HH:MM UTC": seconds and fractions are dropped, never rounded. Any other
/// text, a date alone or the empty text included, comes back unchanged.
std::string utc_minute_text(std::string_view text);

}  // namespace zelto::context
