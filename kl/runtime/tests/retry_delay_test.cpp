/*
 * Pins the retry delay as plain arithmetic: the current time, the start time and the fraction are
 * passed in as numbers, so no test has to sleep. The last test draws real random fractions and
 * therefore checks ranges instead of exact delays.
 */
#include "kl/runtime/retry_delay.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <set>
#include <vector>

namespace ovik_kl::engine {
namespace {

using std::chrono::milliseconds;

TEST(RetryDelay, GrowsByDoublingUpToTheCapAndScalesByTheFraction) {
  const RetryPolicy open{milliseconds(1000), milliseconds(30000), milliseconds(120000), 1.0};
  std::vector<std::int64_t> whole;
  // The cap comes before the fraction: attempt 5 gives 1000 * 32 = 32000, cut to 30000, then
  // halved to 15000; the other order would give 16000.
  for (std::uint32_t attempt = 0; attempt < 8; ++attempt) whole.push_back(retry_delay(open, attempt, 0, 0, 0.5)->count());
  EXPECT_EQ(whole, (std::vector<std::int64_t>{500, 1000, 2000, 4000, 8000, 15000, 15000, 15000}));

  // Halves round away from zero; a fraction just below 1 stays below the capped delay.
  const RetryPolicy small{milliseconds(3), milliseconds(30000), milliseconds(120000), 1.0};
  EXPECT_EQ(retry_delay(small, 0, 0, 0, 0.5)->count(), 2);
  EXPECT_EQ(retry_delay(open, 9, 0, 0, 0.0)->count(), 0);
  EXPECT_EQ(retry_delay(open, 9, 0, 0, 0.99999)->count(), 30000);
}

TEST(RetryDelay, TheShiftStopsAtSixteenAndNoJitterWaitsTheWholeDelay) {
  const RetryPolicy wait{milliseconds(60000), milliseconds::max(), milliseconds::max(), 0.0};
  EXPECT_EQ(retry_delay(wait, 16, 0, 0, 0.25)->count(), 60000LL << 16);
  // Every attempt past 16 gives the same 3932160000 ms; shifting a 64-bit value by the attempt
  // itself would be undefined.
  EXPECT_EQ(retry_delay(wait, 4000000000u, 0, 0, 0.25)->count(), 60000LL << 16);
  // A policy that never gives up answers however long ago it started.
  EXPECT_TRUE(retry_delay(wait, 1, INT64_MAX, INT64_MIN, 0.25).has_value());
}

TEST(RetryDelay, GivesUpOnceTheWindowHasPassedAndCountsABackwardClockAsNoTime) {
  const RetryPolicy open{milliseconds(1000), milliseconds(30000), milliseconds(120000), 1.0};
  EXPECT_TRUE(retry_delay(open, 3, 119999, 0, 0.5).has_value());
  EXPECT_FALSE(retry_delay(open, 3, 120000, 0, 0.5).has_value());
  EXPECT_FALSE(retry_delay(open, 0, INT64_MAX, INT64_MIN, 0.5).has_value());
  // The clock reads 85000 ms before the start, which counts as zero elapsed, so attempt 2 gets
  // 4000 * 0.5.
  EXPECT_EQ(retry_delay(open, 2, 5000, 90000, 0.5)->count(), 2000);
}

TEST(RetryDelay, TheThreadsFractionsLieInTheUnitIntervalAndVary) {
  std::set<double> seen;
  for (int i = 0; i < 1000; ++i) {
    const double u = retry_jitter_fraction();
    ASSERT_GE(u, 0.0);
    ASSERT_LT(u, 1.0);
    seen.insert(u);
  }
  EXPECT_GT(seen.size(), 990u);
  const RetryPolicy open{milliseconds(1000), milliseconds(30000), milliseconds(120000), 1.0};
  for (int i = 0; i < 100; ++i) {
    const auto delay = retry_delay(open, 5, 0, 0);
    ASSERT_TRUE(delay.has_value());
    // The cap itself is allowed because rounding can reach it: 30000 * 0.99999 is 29999.7 and
    // gives 30000.
    EXPECT_LE(delay->count(), 30000);
  }
}

}  // namespace
}  // namespace ovik_kl::engine
