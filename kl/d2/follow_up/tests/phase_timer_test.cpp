#include <gtest/gtest.h>

#include <chrono>
#include <regex>
#include <string>
#include <vector>

#include "kl/d2/follow_up/follow_up_pass.hpp"

namespace ovik_kl::d2 {
namespace {

TEST(PhaseTimer, NamesThePhaseWithItsSecondsToOneDecimalAndRestarts) {
  std::vector<std::string> steps{"identity 0.0s"};
  const DoorInstant started = std::chrono::steady_clock::now() - std::chrono::minutes(2);
  DoorInstant step_clock = started;
  record_step(FollowUpPhase::backfill, steps, step_clock);
  record_step(FollowUpPhase::articles, steps, step_clock);

  ASSERT_EQ(steps.size(), 3u);
  EXPECT_EQ(steps[0], "identity 0.0s");
  // Only the form is checked; how long a step took is no business of a test.
  EXPECT_TRUE(std::regex_match(steps[1], std::regex(R"(backfill 1[2-9][0-9]\.[0-9]s)"))) << steps[1];
  EXPECT_TRUE(std::regex_match(steps[2], std::regex(R"(articles [0-9]+\.[0-9]s)"))) << steps[2];
  // The second step counts from the end of the first, not from the start.
  EXPECT_GT(step_clock, started + std::chrono::minutes(2));
  EXPECT_NE(steps[2].substr(0, 11), "articles 12");
}

}  // namespace
}  // namespace ovik_kl::d2
