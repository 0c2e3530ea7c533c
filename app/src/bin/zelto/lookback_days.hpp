#pragma once
// How many days back the first listing of a mail source reads: the environment's
// `INGEST_LOOKBACK_DAYS`, else the configuration's value, always a count of days from 1
// to 365. The tool carries no configuration file of its own, so its configuration is the
// built-in copy.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <boost/json/value.hpp>

namespace zelto::cli {

inline constexpr std::string_view kLookbackDaysVariable = "INGEST_LOOKBACK_DAYS";
/// The built-in configuration's look-back, and the fallback for a configured value that
/// is out of range.
inline constexpr std::uint32_t kDefaultLookbackDays = 7;
inline constexpr std::uint32_t kMaxLookbackDays = 365;
/// The log target of the two warnings.
inline constexpr std::string_view kLookbackLogTarget = "app_lib";

/// The rule over both candidates: the environment's text when it reads (after trimming
/// white space) as a base-ten integer from 1 to 365; otherwise a warning and the
/// configuration's value, a JSON integer or a text read the same way, when it lies from
/// 1 to 365; otherwise a warning and 7. No configuration value at all gives 7 silently.
std::uint32_t resolve_lookback_days(const std::optional<std::string>& environment,
                                    const std::optional<boost::json::value>& configured);

/// `resolve_lookback_days` with `INGEST_LOOKBACK_DAYS` (unset or not UTF-8 counts as
/// unset) and the built-in configuration's 7.
std::uint32_t ingest_lookback_days();

}  // namespace zelto::cli
