#include "kl/d2/commitments/due_dates.hpp"

#include <gtest/gtest.h>

#include <string>

namespace ovik_kl::d2 {
namespace {

TEST(DueDatePhrases, ReadAgainstAWednesdayReference) {
  struct Case {
    std::string_view phrase;
    bool past;
    std::string_view reference;
    std::string_view expected;  // "" for none
  };
  constexpr std::string_view wed = "2025-03-05T10:00:00.000Z";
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
  };
  for (const Case& c : cases) {
    std::optional<std::string> date = parse_due_date(c.phrase, c.reference, c.past);
    EXPECT_EQ(date.value_or(""), c.expected) << c.phrase << " past=" << c.past << " ref=" << c.reference;
  }
}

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
