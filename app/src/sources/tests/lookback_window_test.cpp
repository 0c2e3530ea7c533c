/*
 * Checks how a requested look-back window and the configured one become the number of days to
 * read. Each case hands the resolver a callback that collects its warnings, then compares the days
 * and the whole list of warnings, so a surplus warning fails as surely as a missing one.
 */
#include "app/src/sources/lookback_window.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace zelto::sources {
namespace {

TEST(ResolveLookbackDays, TakesARequestInRangeElseTheConfiguredWindowHeldToOneThroughThreeSixtyFive) {
  const struct {
    std::optional<std::int64_t> requested;
    std::uint32_t configured;
    std::uint32_t days;
    std::vector<std::string> warnings;
  } cases[] = {
      {std::nullopt, 7, 7, {}},
      {1, 7, 1, {}},
      {365, 7, 365, {}},
      {30, 7, 30, {}},
      {0, 7, 7, {"a lookback window of 0 days is not an integer from 1 to 365; reading the configured 7 days instead"}},
      {366, 7, 7,
       {"a lookback window of 366 days is not an integer from 1 to 365; reading the configured 7 days instead"}},
      {-3, 30, 30,
       {"a lookback window of -3 days is not an integer from 1 to 365; reading the configured 30 days instead"}},
      // Only a configured value is ever clamped, silently.
      {std::nullopt, 0, 1, {}},
      {std::nullopt, 1000, 365, {}},
      {400, 1000, 365,
       {"a lookback window of 400 days is not an integer from 1 to 365; reading the configured 1000 days instead"}},
  };
  // In the last case 400 is out of range, so the configured 1000 is taken and clamped to 365,
  // while the warning still quotes 1000.
  for (const auto& c : cases) {
    std::vector<std::string> warnings;
    const std::uint32_t days =
        resolve_lookback_days(c.requested, c.configured, [&](std::string_view line) { warnings.emplace_back(line); });
    // The -999 only marks "no request" in a failure message; no case requests it.
    EXPECT_EQ(days, c.days) << c.requested.value_or(-999) << " / " << c.configured;
    EXPECT_EQ(warnings, c.warnings) << c.requested.value_or(-999) << " / " << c.configured;
  }
}

}  // namespace
}  // namespace zelto::sources
