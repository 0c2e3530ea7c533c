/*
 * Feeds the shared look-back rule its two inputs, the environment text and the configured value;
 * std::nullopt means no resource file is given.
 */
#include "app/src/bin/zelto/sources/lookback_days.hpp"

#include "app/src/kl/kl_env.hpp"
#include "app/src/kl/lookback_days.hpp"
#include "app/src/lib/gate_config.hpp"

namespace zelto::cli {

std::uint32_t ingest_lookback_days() {
  return kl::configured_lookback_days(kl::kl_env_text(kl::kLookbackDaysVariable.data()),
                                      lib::gate_config_value(std::nullopt, lib::kIngestLookbackDaysKey));
}

}  // namespace zelto::cli
