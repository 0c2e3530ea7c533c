#pragma once
// The two small records the web page asks for at start: the configuration summary of
// this build (its cloud address, push topic and mail look-back) and the version.

#include <cstdint>
#include <string_view>

#include <boost/json/object.hpp>

#include "app/src/lib/env_text.hpp"
#include "app/src/lib/gate_config.hpp"

namespace zelto::shell {

/// The fixed build number of this release, beside `lib::kReleaseVersion`.
inline constexpr std::string_view kReleaseBuild = "19";

/// The mail look-back in days, 1 to 365: the knowledge layer's look-back rule over the
/// environment's INGEST_LOOKBACK_DAYS and the gate configuration's value (the resource
/// file's, else the built-in copy's), its warnings logged. Read afresh at every call.
std::uint32_t ingest_lookback_days(const lib::ResourceFolder& folder, const lib::EnvReader& env);

/// {"cloudAuthUrl", "pushTopic", "ingestLookbackDays"}: `lib::app_config_summary` with
/// `ingest_lookback_days`.
boost::json::object app_config_record(const lib::ResourceFolder& folder, const lib::EnvReader& env);

/// {"version": "0.6.2", "build": "19"}.
boost::json::object app_version_record();

}  // namespace zelto::shell
