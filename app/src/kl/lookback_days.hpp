#pragma once
// How many days back the first listing of a mail source reads: the environment's
// `INGEST_LOOKBACK_DAYS`, else the gate configuration's value, always a count of days
// from 1 to 365. The desktop program hands it the value of its resource file (else the
// built-in copy's), the command-line tool, which carries no resource file, the built-in
// copy's.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <boost/json/value.hpp>

#include "app/src/lib/gate_config.hpp"

namespace zelto::kl {

inline constexpr std::string_view kLookbackDaysVariable = lib::kIngestLookbackDaysKey;
/// The fallback for a configured value that is out of range.
inline constexpr std::uint32_t kDefaultLookbackDays = lib::kBuiltInLookbackDays;
inline constexpr std::uint32_t kMaxLookbackDays = 365;
/// The log target of the two warnings.
inline constexpr std::string_view kLookbackLogTarget = "app_lib";

/// Where the rule's warnings go, one whole sentence each.
using LookbackWarning = std::function<void(std::string_view sentence)>;

/// Logs the sentence at warn level under `kLookbackLogTarget`.
void log_lookback_warning(std::string_view sentence);

/// The rule over both candidates: the environment's text when it reads (after trimming
/// white space) as a base-ten integer from 1 to 365 (an optional sign, then digits);
/// otherwise the warning `INGEST_LOOKBACK_DAYS env var "<text>" is not an integer from 1
/// to 365; ignoring it` and the configured value, a JSON integer or a text read the same
/// way, when it lies from 1 to 365; otherwise the warning `gate.config.json
/// INGEST_LOOKBACK_DAYS <the value as JSON text> is not an integer from 1 to 365; using
/// the default 7` and 7. No configured value at all gives 7 silently.
std::uint32_t configured_lookback_days(const std::optional<std::string>& environment,
                                       const std::optional<boost::json::value>& configured,
                                       const LookbackWarning& warn = log_lookback_warning);

}  // namespace zelto::kl
