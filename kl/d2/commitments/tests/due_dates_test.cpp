/*
 * Pins how free-text due phrases become calendar days. The main table passes phrase, reference
 * time and past flag to parse_due_date and compares the day text it returns. The other tests cover
 * the helpers under it: due_date_text is held against the ISO text of the same instant, and
 * month_index and utc_day_ms are checked at their edges.
 */
#include "kl/d2/commitments/due_dates.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "kl/js/date.hpp"

namespace ovik_kl::d2 {
namespace {

TEST(DueDatePhrases, ReadAgainstAWednesdayReference) {
  struct Case {
    std::string_view phrase;
    bool past;
    std::string_view reference;
    std::string_view expected;  // "" for none
  };
  // 5 March 2025 is a Wednesday, so rows naming that weekday or "5th March" test what happens when
  // the phrase hits the reference day itself.
  constexpr std::string_view wed = "2025-03-05T10:00:00.000Z";
  // A weekday equal to the reference day moves a whole week (12 March ahead, 26 February back),
  // while a day and month equal to it stay on it. "next" picks from the following Monday-based
  // week: next monday is the 10th, but next sunday is the 16th, not the 9th. A missing year is
  // chosen by the past flag, so 4 March gives 2026 ahead and 2025 back. An offset can push the
  // reference out of range: 23:00 at -02:00 is already 01:00 UTC the next day.
  const Case cases[] = {
      {"by Friday", false, wed, "2025-03-07"},
      {"this wednesday", false, wed, "2025-03-12"},
      {"next monday", false, wed, "2025-03-10"},
      {"next sunday", false, wed, "2025-03-16"},
      {"friday", true, wed, "2025-02-28"},
      {"wednesday", true, wed, "2025-02-26"},
      {"today", false, wed, "2025-03-05"},
      {"tomorrow", false, wed, "2025-03-06"},
      {"  due tomorrow ", false, wed, "2025-03-06"},
      {"end of the week", false, wed, "2025-03-07"},
      {"by the end of week", false, wed, "2025-03-07"},
      {"end of month", false, wed, "2025-03-31"},
      {"5th March", false, wed, "2025-03-05"},
      {"4 march", false, wed, "2026-03-04"},
      {"4 march", true, wed, "2025-03-04"},
      {"6 march", true, wed, "2024-03-06"},
      {"March 12, 2026", false, wed, "2026-03-12"},
      {"12 march 2026", false, wed, "2026-03-12"},
      {"feb 29", false, wed, ""},
      {"feb 29", false, "2027-03-10T00:00:00.000Z", "2028-02-29"},
      {"feb 29", true, "2027-03-10T00:00:00.000Z", ""},
      {"2025-02-30", false, wed, ""},
      {"2025-13-01", false, wed, ""},
      {"2025/04/01", false, wed, "2025-04-01"},
      {"0024-02-29", false, wed, "1924-02-29"},
      // The year 0 is leap, 1900 (the year it reads as) is not: no such day.
      {"0000-02-29", false, wed, ""},
      {"due on the 5th march", false, wed, "2025-03-05"},
      {"due", false, wed, ""},
      {"2025-04-01 please", false, wed, ""},
      {"fri", false, wed, ""},
      {"next week", false, wed, ""},
      {"the 5th", false, wed, ""},
      {"5 fevrier", false, wed, ""},
      {"", false, wed, ""},
      {"0 march", false, wed, ""},
      {"today", false, "not a time", ""},
      // A Sunday's week began the Monday before; its Friday lies behind it.
      {"end of week", false, "2025-03-09T23:59:00.000Z", "2025-03-07"},
      {"end of month", false, "2024-02-10T00:00:00.000Z", "2024-02-29"},
      // Lead words end only at ECMAScript white space; the rounds repeat until stable.
      {"by\u00a0Friday", false, wed, "2025-03-07"},
      {"byfriday", false, wed, ""},
      {"the\tnext monday", false, wed, "2025-03-10"},
      {"on the wednesday", false, wed, "2025-03-12"},
      {"until the 2025/04/01", false, wed, "2025-04-01"},
      {"the", false, wed, ""},
      {"march 5", false, wed, "2025-03-05"},
      {"monday 5", false, wed, ""},
      {"end of  week", false, wed, ""},
      {"END OF THE MONTH", false, wed, "2025-03-31"},
      // The reference must lie in the calendar range that has ISO text.
      {"today", false, "+262142-12-31T20:00:00.000Z", "+262142-12"},
      {"today", false, "+262142-12-31T23:00:00.000-02:00", ""},
      {"today", false, "-262143-01-01T00:00:00.000Z", "-262143-01"},
      {"today", false, "-262143-01-01T00:00:00.000+01:00", ""},
  };
  for (const Case& c : cases) {
    std::optional<std::string> date = parse_due_date(c.phrase, c.reference, c.past);
    // value_or folds "no date" into the empty text, which is how the table writes a rejected
    // phrase.
    EXPECT_EQ(date.value_or(""), c.expected) << c.phrase << " past=" << c.past << " ref=" << c.reference;
  }
}

TEST(DueDatePhrases, ADayTextIsTheFirstTenCharactersOfTheIsoText) {
  // The pairs sit on both sides of a change in ISO form: the start of year 0 and the millisecond
  // before it, then the end of year 9999 and the millisecond after. Beyond those edges the year is
  // signed and has six digits, so ten characters stop after the month, as in "+010000-01".
  std::vector<js::EpochMs> times = {0, -1, -62'167'219'200'000, -62'167'219'200'001, 253'402'300'799'999,
                                    253'402'300'800'000, 8'639'999'999'999'999};
  // The step is 9,973 days plus 12,345 ms, so the time of day drifts from sample to sample instead
  // of staying at one hour.
  for (js::EpochMs t = -9'000'000'000'000'000 / 2; t < 8'000'000'000'000'000; t += 86'400'000LL * 9'973 + 12'345) {
    times.push_back(t);
  }
  for (js::EpochMs t : times) {
    const std::optional<std::string> iso = js::js_iso_string(t);
    EXPECT_EQ(due_date_text(t), iso ? std::optional<std::string>(iso->substr(0, 10)) : std::nullopt) << t;
  }
}

// Months count from zero and days from one, so (1970, 0, 2) is 2 January, one day after the epoch.
// Years 0 and 96 are read as 1900 and 1996, and only the second has a 29 February.
TEST(DueDatePhrases, MonthWordsAreExact) {
  EXPECT_EQ(month_index("sept"), 8);
  EXPECT_EQ(month_index("june"), 5);
  EXPECT_EQ(month_index("febr"), std::nullopt);
  EXPECT_EQ(month_index("augus"), std::nullopt);
  EXPECT_EQ(utc_day_ms(1970, 0, 2), 86'400'000);
  EXPECT_EQ(utc_day_ms(2023, 1, 29), std::nullopt);
  EXPECT_EQ(utc_day_ms(0, 1, 29), std::nullopt);
  EXPECT_EQ(utc_day_ms(96, 1, 29), utc_day_ms(1996, 1, 29));
}

}  // namespace
}  // namespace ovik_kl::d2
