/*
 * Checks `utc_minute_text` with tables of inputs: moments whose offset may move them over a day,
 * month or year edge, then near misses that must come back byte for byte.
 */
#include "app/src/context/utc_minute_text.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace zelto::context {
namespace {

struct MinuteCase {
  std::string_view input;
  std::string_view output;
};

TEST(UtcMinuteText, AMomentWithAnOffsetBecomesItsUtcMinute) {
  // 01:30 at +02:00 is 120 minutes ahead of UTC, so 1 March 2024 falls back to 23:30 on 29
  // February; in 2023, a common year, 00:10 at +00:30 lands on the 28th.
  const std::vector<MinuteCase> cases = {
      {"2024-03-01T01:30:00+02:00", "2024-02-29 23:30 UTC"},
      {"2024-12-31T20:00:00-05:00", "2025-01-01 01:00 UTC"},
      {"2024-01-01T10:59:59.999Z", "2024-01-01 10:59 UTC"},
      {"2024-01-01T10:59:59.999999999z", "2024-01-01 10:59 UTC"},
      {"2024-01-01t10:05:00Z", "2024-01-01 10:05 UTC"},
      {"2024-01-01 10:05:00+00:00", "2024-01-01 10:05 UTC"},
      {"2023-03-01T00:10:00+00:30", "2023-02-28 23:40 UTC"},
      {"2016-12-31T23:59:60Z", "2016-12-31 23:59 UTC"},
      {"0000-01-01T00:30:00+01:00", "-0001-12-31 23:30 UTC"},
      {"9999-12-31T23:30:00-01:00", "+10000-01-01 00:30 UTC"},
  };
  for (const MinuteCase& c : cases) EXPECT_EQ(utc_minute_text(c.input), c.output) << c.input;
}

TEST(UtcMinuteText, AnythingElseComesBackUnchanged) {
  // A leap second of 60 is accepted above, but hour 24, second 61 and even a trailing blank make
  // the whole text pass through.
  const std::vector<std::string_view> unchanged = {
      "2024-01-01",
      "",
      "garbage",
      "2024-01-01T10:00:00",         // no offset
      "2024-01-01T10:00Z",           // no seconds
      "2024-01-01T10:00:00.Z",       // a point without digits
      "2024-02-30T10:00:00Z",        // no such day
      "2023-02-29T10:00:00Z",        // not a leap year
      "2024-01-01T24:00:00Z",
      "2024-01-01T10:60:00Z",
      "2024-01-01T10:00:61Z",
      "2024-01-01T10:00:00+24:00",
      "2024-01-01T10:00:00+0200",
      "2024-01-01T10:00:00Z ",
      "24-01-01T10:00:00Z",
      "2024-01-01X10:00:00Z",
  };
  for (const std::string_view text : unchanged) EXPECT_EQ(utc_minute_text(text), text) << text;
}

}  // namespace
}  // namespace zelto::context
