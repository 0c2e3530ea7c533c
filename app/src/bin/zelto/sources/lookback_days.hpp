#pragma once
// How many days back the tool's first listing of a mail source reads. The tool carries
// no resource file of its own, so its gate configuration is the built-in copy.

#include <cstdint>

namespace zelto::cli {

/// The knowledge layer's look-back rule over `INGEST_LOOKBACK_DAYS` (unset or not UTF-8
/// counts as unset) and the built-in copy's value, its warnings logged.
std::uint32_t ingest_lookback_days();

}  // namespace zelto::cli
