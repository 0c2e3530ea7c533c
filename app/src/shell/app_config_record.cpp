/*
 * Builds both JSON records by handing the work on: the look-back is worked out from the
 * environment and the gate configuration on each call and passed into the summary, while the
 * version record is made from constants alone.
 */
#include "app/src/shell/app_config_record.hpp"

#include "app/src/kl/lookback_days.hpp"
#include "app/src/lib/version.hpp"

namespace zelto::shell {

std::uint32_t ingest_lookback_days(const lib::ResourceFolder& folder, const lib::EnvReader& env) {
  return kl::configured_lookback_days(env(kl::kLookbackDaysVariable.data()),
                                      lib::gate_config_value(folder, lib::kIngestLookbackDaysKey));
}

boost::json::object app_config_record(const lib::ResourceFolder& folder, const lib::EnvReader& env) {
  return lib::app_config_summary(folder, env, ingest_lookback_days(folder, env));
}

boost::json::object app_version_record() {
  boost::json::object record;
  record.emplace("version", lib::kReleaseVersion);
  record.emplace("build", kReleaseBuild);
  return record;
}

}  // namespace zelto::shell
