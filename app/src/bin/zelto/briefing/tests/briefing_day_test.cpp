/*
 * Checks the texts of `briefing_day.hpp` against literal expectations, mostly in tables of input
 * and result. The checks of `--date`, of the UTC text and of the owners argument do not depend on
 * the zone, so they are plain tests. Those of the local day use the `LocalDay` fixture and choose
 * their zone before asking for a day.
 */
#include "app/src/bin/zelto/briefing/briefing_day.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "kl/js/date.hpp"
#include "kl/js/tests/support/local_zone.hpp"

namespace zelto::cli {
namespace {

// Calling `value()` makes a mistyped instant in a table throw instead of giving a wrong number.
std::int64_t day_test_ms(const char* text) { return ovik_kl::js::js_date_parse(text).value(); }

// TZ set for one test, and put back afterwards.
class LocalDay : public ::testing::Test {
 protected:
  static void use_zone(const char* tz) { ovik_kl::js::testing::LocalZone::use(tz); }

 private:
  ovik_kl::js::testing::LocalZone zone_;
};

TEST(ParseBriefingDate, TakesRealDatesWrittenYyyyMmDd) {
  // 2000 is a leap year because it divides by 400, so its 29 February is taken, while 1900 in the
  // next test is refused. The years 0000 and 9999 are the ends of what four digits can write.
  for (const char* text : {"2026-09-23", "2024-02-29", "2000-02-29", "0000-01-01", "9999-12-31", "2026-01-31"}) {
    EXPECT_TRUE(parse_briefing_date(text)) << text;
  }
}

TEST(ParseBriefingDate, RefusesEverythingElseWithTheTextAsAJsonString) {
  // `quoted` is the JSON form expected at the end of the error, so a quote, a line feed and a
  // control byte appear escaped. The full-width digits take three bytes each in UTF-8, so that
  // year is twelve bytes long and fails the length check.
  const struct {
    std::string text;
    std::string quoted;
  } cases[] = {
      {"2026-2-03", R"("2026-2-03")"},
      {"20260203", R"("20260203")"},
      {"2025-13-01", R"("2025-13-01")"},
      {"2026-02-30", R"("2026-02-30")"},
      {"2025-02-29", R"("2025-02-29")"},
      {"1900-02-29", R"("1900-02-29")"},
      {"2026-04-31", R"("2026-04-31")"},
      {"2026-00-10", R"("2026-00-10")"},
      {"2026-01-00", R"("2026-01-00")"},
      {"2026-02-3", R"("2026-02-3")"},
      {"26-02-03", R"("26-02-03")"},
      {"+2026-02-03", R"("+2026-02-03")"},
      {"2026-02-03-", R"("2026-02-03-")"},
      {"2026-02-03 ", R"("2026-02-03 ")"},
      {"2026/02/03", R"("2026/02/03")"},
      {"", R"("")"},
      {"２０２６-02-03", R"("２０２６-02-03")"},
      {"2026\"-02-03", R"("2026\"-02-03")"},
      {"2026-02-03\n\x01", R"("2026-02-03\n\u0001")"},
  };
  for (const auto& c : cases) {
    const auto checked = parse_briefing_date(c.text);
    ASSERT_FALSE(checked) << c.text;
    EXPECT_EQ(checked.error(),
              "--date must be a real YYYY-MM-DD calendar date (for example 2026-09-23), got: " + c.quoted);
  }
}

TEST(InstantRfc3339Text, WritesUtcWithMillisecondsOnlyWhenThereAreAny) {
  // The negative rows pin the floored division: -1000 is a whole second and has no fraction, while
  // -1 has .999. Years beyond four digits and below zero carry their sign.
  const struct {
    std::optional<std::int64_t> ms;
    std::optional<std::string> text;
  } cases[] = {
      {0, "1970-01-01T00:00:00+00:00"},
      {1500, "1970-01-01T00:00:01.500+00:00"},
      {-1, "1969-12-31T23:59:59.999+00:00"},
      {-1000, "1969-12-31T23:59:59+00:00"},
      {7, "1970-01-01T00:00:00.007+00:00"},
      {day_test_ms("2026-06-01T06:00:00Z"), "2026-06-01T06:00:00+00:00"},
      {day_test_ms("2026-03-29T01:30:00.250Z"), "2026-03-29T01:30:00.250+00:00"},
      {day_test_ms("+010000-01-01T00:00:00Z"), "+10000-01-01T00:00:00+00:00"},
      {day_test_ms("-000001-12-31T23:59:59Z"), "-0001-12-31T23:59:59+00:00"},
      {std::nullopt, std::nullopt},
      {std::numeric_limits<std::int64_t>::max(), std::nullopt},
      {std::numeric_limits<std::int64_t>::min(), std::nullopt},
  };
  // The -42 only labels the row without an instant in a failure message; it is not an input.
  for (const auto& c : cases) EXPECT_EQ(instant_rfc3339_text(c.ms), c.text) << c.ms.value_or(-42);
}

TEST_F(LocalDay, TheDayIsTheLocalCalendarDayNotTheUtcOne) {
  use_zone("Europe/Berlin");
  // Berlin is two hours ahead of UTC in July, so its midnight falls at 22:00 UTC; the next line is
  // one millisecond before that.
  EXPECT_EQ(local_day_text(day_test_ms("2025-07-09T22:30:00Z")), "2025-07-10");  // 00:30 local
  EXPECT_EQ(local_day_text(day_test_ms("2025-07-09T21:59:59.999Z")), "2025-07-09");
  EXPECT_EQ(local_day_text(0), "1970-01-01");
  EXPECT_EQ(briefing_day_text(day_test_ms("2025-07-09T22:30:00Z")), "2025-07-10");
  use_zone("America/New_York");
  // New York is four hours behind in July, so 03:00 UTC is 23:00 on the day before. At the epoch
  // it was 19:00 on 31 December.
  EXPECT_EQ(local_day_text(day_test_ms("2025-07-10T03:00:00Z")), "2025-07-09");
  EXPECT_EQ(local_day_text(0), "1969-12-31");
}

TEST_F(LocalDay, AnInstantWithoutALocalDateFallsBackToToday) {
  use_zone("Europe/Berlin");
  EXPECT_EQ(local_day_text(std::numeric_limits<std::int64_t>::max()), std::nullopt);
  EXPECT_EQ(local_day_text(std::numeric_limits<std::int64_t>::min()), std::nullopt);
  // Read the clock on both sides, so a midnight in between cannot fail the test.
  const std::string before = local_day_text(ovik_kl::js::default_engine_clock()).value();
  const std::string fallback = briefing_day_text(std::numeric_limits<std::int64_t>::max());
  const std::string after = local_day_text(ovik_kl::js::default_engine_clock()).value();
  EXPECT_TRUE(fallback == before || fallback == after) << fallback;
  // The given text comes back as it is, which shows that no date check happens at this step.
  EXPECT_EQ(day_text_or_today("not checked"), "not checked");
  EXPECT_EQ(day_text_or_today(std::nullopt).size(), 10u);
}

TEST(OwnersArgument, IsOneCompactJsonArrayOfStrings) {
  EXPECT_EQ(owners_argument(std::vector<std::string>{"me"}), R"(["me"])");
  EXPECT_EQ(owners_argument(std::vector<std::string>{"a\"b", "c\\d", "é\t"}), R"(["a\"b","c\\d","é\t"])");
  EXPECT_EQ(owners_argument(std::vector<std::string>{}), "[]");
}

}  // namespace
}  // namespace zelto::cli
