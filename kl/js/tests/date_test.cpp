/*
 * Checks the date writers, the date reader, the civil calendar and the clock against fixed
 * instants and against each other. The reader's tests lean on js_iso_string, both for round trips
 * and to show a parsed instant as a date, so an error in that writer can surface in them as well.
 * Tests on the LocalZone fixture switch the zone row by row, and the zone is put back when each of
 * them ends.
 */
#include "kl/js/date.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <tuple>
#include <vector>

#include "kl/js/tests/support/local_zone.hpp"

namespace ovik_kl::js {
namespace {

constexpr EpochMs kDay = 86'400'000;
constexpr EpochMs kYear10000 = 253'402'300'800'000;    // 10000-01-01T00:00:00Z
constexpr EpochMs kYearZero = -62'167'219'200'000;     // 0000-01-01T00:00:00Z
// Year -1 is a common year, so it starts 365 days before year 0.
constexpr EpochMs kYearMinus1 = kYearZero - 365 * kDay;
// js_iso_string has a text for this instant and for kFirstMs, and for nothing one millisecond
// beyond either; js_date_parse keeps to the same range.
constexpr EpochMs kLastMs = 8'210'266'876'799'999;     // +262142-12-31T23:59:59.999Z
constexpr EpochMs kFirstMs = -8'334'601'228'800'000;   // -262143-01-01T00:00:00.000Z

TEST(JsIsoString, WritesTimesAsToIsoStringDoes) {
  // Times before 1970 need a split that rounds down: -1 divided by the day length truncates to day
  // 0, yet it belongs to the last millisecond of day -1. Years 0 to 9999 take four digits without
  // a sign, all others a sign and six digits, so the rows step across both borders by one
  // millisecond.
  const struct {
    EpochMs time;
    std::optional<std::string> text;
  } cases[] = {
      {0, "1970-01-01T00:00:00.000Z"},
      {-1, "1969-12-31T23:59:59.999Z"},
      {-kDay - 1, "1969-12-30T23:59:59.999Z"},
      {1'705'314'645'007, "2024-01-15T10:30:45.007Z"},
      {951'782'400'000, "2000-02-29T00:00:00.000Z"},
      {kYear10000 - 1, "9999-12-31T23:59:59.999Z"},
      {kYear10000, "+010000-01-01T00:00:00.000Z"},
      {kYearZero, "0000-01-01T00:00:00.000Z"},
      {kYearZero - 1, "-000001-12-31T23:59:59.999Z"},
      {kYearMinus1, "-000001-01-01T00:00:00.000Z"},
      {kLastMs, "+262142-12-31T23:59:59.999Z"},
      {kLastMs + 1, std::nullopt},
      {kFirstMs, "-262143-01-01T00:00:00.000Z"},
      {kFirstMs - 1, std::nullopt},
      {std::numeric_limits<EpochMs>::max(), std::nullopt},
      {std::numeric_limits<EpochMs>::min(), std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(js_iso_string(c.time), c.text) << c.time;
}

TEST(UtcTimeText, PadsTheYearsDigitsToFourWithTheSignInFront) {
  // Unlike the ISO text, a year past 9999 gets no plus sign and no padding, and year -1 is -0001.
  // The smallest EpochMs is a trap for the arithmetic: it falls in day -106751991168, whose start
  // no longer fits in 64 bits, so the time of day cannot be found by subtracting that start.
  const struct {
    EpochMs time;
    std::string_view text;
  } cases[] = {
      {0, "1970-01-01T00:00:00.000Z"},
      {-1, "1969-12-31T23:59:59.999Z"},
      {1'705'314'645'007, "2024-01-15T10:30:45.007Z"},
      {kYear10000 - 1, "9999-12-31T23:59:59.999Z"},
      {kYear10000, "10000-01-01T00:00:00.000Z"},
      {3'093'496'444'800'000, "99999-01-01T00:00:00.000Z"},
      {kYearZero, "0000-01-01T00:00:00.000Z"},
      {kYearZero - 1, "-0001-12-31T23:59:59.999Z"},
      {kYearMinus1, "-0001-01-01T00:00:00.000Z"},
      {kYearMinus1 - 1, "-0002-12-31T23:59:59.999Z"},
      {-93'692'592'000'000, "-0999-01-01T00:00:00.000Z"},
      {-93'692'592'000'001, "-1000-12-31T23:59:59.999Z"},
      {-377'736'739'200'000, "-10000-01-01T00:00:00.000Z"},
      // Past the ECMAScript range the text goes on; it has no failure.
      {kLastMs + 1, "262143-01-01T00:00:00.000Z"},
      {kFirstMs - 1, "-262144-12-31T23:59:59.999Z"},
      {std::numeric_limits<EpochMs>::max(), "292278994-08-17T07:12:55.807Z"},
      {std::numeric_limits<EpochMs>::min(), "-292275055-05-16T16:47:04.192Z"},
  };
  for (const auto& c : cases) EXPECT_EQ(utc_time_text(c.time), c.text) << c.time;
}

TEST(JsDateParse, ReadsBackEveryIsoText) {
  // The sweeps below may miss the borders, so they are listed by hand. Every time here has to lie
  // within kFirstMs and kLastMs, or js_iso_string has no text for it.
  std::vector<EpochMs> times = {0, -1, kYear10000, kYearZero - 1, kYearMinus1, kLastMs, kFirstMs};
  // Steps that are coprime to the day and the year visit many calendar positions.
  for (EpochMs t = kFirstMs; t < kLastMs - 7'777'777'777'777; t += 7'777'777'777'777) times.push_back(t);
  // A finer sweep, in steps of about 114 days, over roughly 95 years on each side of 1970.
  for (EpochMs t = -3'000'000'000'000; t < 3'000'000'000'000; t += 9'876'543'211) times.push_back(t);
  for (EpochMs t : times) {
    const std::optional<std::string> text = js_iso_string(t);
    // Stops the test here, since the next line dereferences the text.
    ASSERT_TRUE(text) << t;
    EXPECT_EQ(js_date_parse(*text), t) << *text;
  }
}

// Canonical texts are read by hand, every other text through the pattern: a canonical
// text gives what its lower-case variant (which only the pattern reads) gives, values
// out of range included.
TEST(JsDateParse, TheCanonicalFormReadsAsThePatternReadsIt) {
  for (std::string_view text :
       {"2024-01-15T10:00:00.000Z", "0000-01-01T00:00:00.000Z", "9999-12-31T23:59:59.999Z",
        "2025-02-31T10:00:00.000Z", "2025-02-29T00:00:00.000Z", "2025-13-01T00:00:00.000Z",
        "2025-00-10T00:00:00.000Z", "2025-01-00T00:00:00.000Z", "2025-01-32T00:00:00.000Z",
        "2025-01-01T24:00:00.000Z", "2025-01-01T24:00:00.001Z", "2025-01-01T23:60:00.000Z",
        "2025-01-01T23:00:60.000Z", "1969-12-31T23:59:59.999Z"}) {
    std::string lower(text);
    // Positions 10 and 23 are the T and the Z of the 24-character form, so every text in the list
    // must have exactly that length.
    lower[10] = 't';
    lower[23] = 'z';
    // Two refusals compare equal too, so this shows only that both paths agree; the fixed instant
    // after the loop ties the result to a real value.
    EXPECT_EQ(js_date_parse(text), js_date_parse(lower)) << text;
  }
  EXPECT_EQ(js_date_parse("2024-01-15T10:00:00.000Z"), 1705312800000);
  // One character too many or a comma for the point must not slip through on either path.
  EXPECT_EQ(js_date_parse("2024-01-15T10:00:00.000Z "), std::nullopt);
  EXPECT_EQ(js_date_parse("2024-01-15T10:00:00,000Z"), std::nullopt);
}

// The instant a text gives, written back as ISO text, so that a failure shows dates.
std::optional<std::string> parsed(std::string_view text) {
  const std::optional<EpochMs> time = js_date_parse(text);
  if (!time) return std::nullopt;
  return js_iso_string(*time).value_or("(no text)");
}

TEST(JsDateParse, ReadsTheDateTimeFormat) {
  // February 2024 has 29 days, so its day 30 is 1 March; in 2023 it is 2 March. An offset is
  // subtracted: 05:30-04:30 is 10:00 UTC, and 00:00+23:59 falls on the day before at 00:01. Hour
  // 24 stands only for midnight at the end of the day, with all smaller fields zero. The accepted
  // row "2024-01-15T24:00" names no zone and is therefore local time: its expected instant holds
  // when the process runs at UTC offset zero.
  const struct {
    std::string_view text;
    std::optional<std::string> instant;
  } cases[] = {
      {"2024-01-15", "2024-01-15T00:00:00.000Z"},
      {"2024-03", "2024-03-01T00:00:00.000Z"},
      {"2024", "2024-01-01T00:00:00.000Z"},
      {"0000-01-01", "0000-01-01T00:00:00.000Z"},
      {"+010000-01-01", "+010000-01-01T00:00:00.000Z"},
      {"-000001-01-01", "-000001-01-01T00:00:00.000Z"},
      {"+262142-12-31T23:59:59.999Z", "+262142-12-31T23:59:59.999Z"},
      {"-262143-01-01T00:00Z", "-262143-01-01T00:00:00.000Z"},
      {"+262143-01-01", std::nullopt},
      {"-262144-12-31", std::nullopt},
      {"+999999-01-01", std::nullopt},
      // Days past the end of a month roll over; months and days out of range do not.
      {"2024-02-30", "2024-03-01T00:00:00.000Z"},
      {"2023-02-30", "2023-03-02T00:00:00.000Z"},
      {"2024-04-31", "2024-05-01T00:00:00.000Z"},
      {"+262142-12-31", "+262142-12-31T00:00:00.000Z"},
      {"2024-13-01", std::nullopt},
      {"2024-00-10", std::nullopt},
      {"2024-01-32", std::nullopt},
      {"2024-01-00", std::nullopt},
      // Times and their limits.
      {"2024-01-15T10:30:45Z", "2024-01-15T10:30:45.000Z"},
      {"2024-01-15T24:00", "2024-01-16T00:00:00.000Z"},
      {"2024-01-15T24:00:00.000Z", "2024-01-16T00:00:00.000Z"},
      {"2024-01-15T24:00:01", std::nullopt},
      {"2024-01-15T24:00:00.001", std::nullopt},
      {"2024-01-15T24:01", std::nullopt},
      {"2024-01-15T25:00", std::nullopt},
      {"2024-01-15T23:60", std::nullopt},
      {"2024-01-15T23:59:60", std::nullopt},
      // Fractions: the first three digits, never rounded.
      {"2024-01-15T10:00:00.123456Z", "2024-01-15T10:00:00.123Z"},
      {"2024-01-15T10:00:59.9999Z", "2024-01-15T10:00:59.999Z"},
      {"2024-01-15T10:00:00.5Z", "2024-01-15T10:00:00.500Z"},
      {"2024-01-15T10:00:00.12Z", "2024-01-15T10:00:00.120Z"},
      {"2024-01-15T10:00:00.Z", std::nullopt},
      {"2024-01-15T10:00.5Z", std::nullopt},
      // Zones.
      {"2024-01-15T10:00Z", "2024-01-15T10:00:00.000Z"},
      {"2024-01-15T10:00z", "2024-01-15T10:00:00.000Z"},
      {"2024-01-15T12:00+02:00", "2024-01-15T10:00:00.000Z"},
      {"2024-01-15T05:30-04:30", "2024-01-15T10:00:00.000Z"},
      {"2024-01-15T00:00+23:59", "2024-01-14T00:01:00.000Z"},
      {"2024-01-15T10:00+24:00", std::nullopt},
      {"2024-01-15T10:00+02:60", std::nullopt},
      {"2024-01-15T10:00+0200", std::nullopt},
      {"2024-01-15Z", std::nullopt},
      {"2024-01-15+02:00", std::nullopt},
      // Only the exact form: no trimming, no other separators, no other digits.
      {"2024-01-15t10:00Z", "2024-01-15T10:00:00.000Z"},
      {"2024-01-15 10:00Z", std::nullopt},
      {" 2024-01-15", std::nullopt},
      {"2024-01-15 ", std::nullopt},
      {"2024-01-15\n", std::nullopt},
      {"2024-01-15T10", std::nullopt},
      {"2024-1-15", std::nullopt},
      {"20240115", std::nullopt},
      {"024-01-15", std::nullopt},
      {"010000-01-01", std::nullopt},
      {"+10000-01-01", std::nullopt},
      {"\xEF\xBC\x92\xEF\xBC\x90\xEF\xBC\x92\xEF\xBC\x94", std::nullopt},  // full-width 2024
      {"2024-01-15\xFF", std::nullopt},
      {std::string_view("2024\0-01-15", 11), std::nullopt},
      {"", std::nullopt},
  };
  // The row with a zero byte passes its length of 11 explicitly; otherwise it would shrink to
  // "2024", which is a valid text.
  for (const auto& c : cases) EXPECT_EQ(parsed(c.text), c.instant) << c.text;
}

// TZ set for one test, and put back afterwards.
class LocalZone : public ::testing::Test {
 protected:
  // The qualifier is needed, because the bare name LocalZone means the fixture itself here.
  static void use_zone(const char* tz) { testing::LocalZone::use(tz); }

 private:
  // GoogleTest builds a new fixture object for each test, so this member lives for one test,
  // however many zones that test sets.
  testing::LocalZone zone_;
};

TEST_F(LocalZone, DateTimesWithoutZoneAreLocalTime) {
  // Berlin is one hour ahead of UTC in winter and two in summer. On 31 March 2024 its clocks jump
  // from 02:00 to 03:00, so 02:30 never occurs and is refused. On 27 October 02:30 occurs twice,
  // and the earlier one, still two hours ahead, is 00:30 UTC. In 1800 the offset is 53 minutes 28
  // seconds. A POSIX rule counts the other way, so CET-1 means one hour ahead, and an unknown zone
  // name reads as UTC.
  const struct {
    const char* tz;
    std::string_view text;
    std::optional<std::string> instant;
  } cases[] = {
      {"UTC", "2024-01-15T10:00", "2024-01-15T10:00:00.000Z"},
      {"Europe/Berlin", "2024-01-15T10:00", "2024-01-15T09:00:00.000Z"},
      {"Europe/Berlin", "2024-07-01T12:00:30.250", "2024-07-01T10:00:30.250Z"},
      {"Europe/Berlin", "2024-03-31T02:30", std::nullopt},                  // skipped
      {"Europe/Berlin", "2024-03-31T03:00", "2024-03-31T01:00:00.000Z"},
      {"Europe/Berlin", "2024-10-27T02:30", "2024-10-27T00:30:00.000Z"},   // twice: the earlier
      {"Europe/Berlin", "2024-10-27T03:00", "2024-10-27T02:00:00.000Z"},
      {"Europe/Berlin", "2040-07-01T12:00", "2040-07-01T10:00:00.000Z"},   // beyond the listed changes
      {"Europe/Berlin", "+200000-07-01T12:00", "+200000-07-01T10:00:00.000Z"},
      {"Europe/Berlin", "1800-01-01T00:00", "1799-12-31T23:06:32.000Z"},   // local mean time
      {"Europe/Berlin", "2024-01-15", "2024-01-15T00:00:00.000Z"},         // a date alone is UTC
      {"Europe/Berlin", "2024-01-15T10:00Z", "2024-01-15T10:00:00.000Z"},
      {":Europe/Berlin", "2024-01-15T10:00", "2024-01-15T09:00:00.000Z"},
      {"CET-1CEST,M3.5.0,M10.5.0/3", "2024-07-01T12:00", "2024-07-01T10:00:00.000Z"},
      {"America/New_York", "2024-01-15T10:00", "2024-01-15T15:00:00.000Z"},
      {"America/New_York", "2024-03-10T02:30", std::nullopt},
      {"America/New_York", "2024-11-03T01:30", "2024-11-03T05:30:00.000Z"},
      {"Asia/Kolkata", "2024-01-15T10:00", "2024-01-15T04:30:00.000Z"},
      {"No/Such_Zone", "2024-01-15T10:00", "2024-01-15T10:00:00.000Z"},
  };
  for (const auto& c : cases) {
    // The zone changes while the process runs, so js_date_parse has to follow it: a reader that
    // kept the first zone it met would fail from the second row on.
    use_zone(c.tz);
    EXPECT_EQ(parsed(c.text), c.instant) << c.tz << " " << c.text;
  }
}

TEST(JsDateParse, ParsesFromManyThreadsAtOnce) {
  constexpr int kThreads = 8;
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // The index t is captured by value, because the loop goes on changing it while the thread
    // runs.
    threads.emplace_back([&wrong, t] {
      for (int i = 0; i < 2000; ++i) {
        // Over all threads t * 2000 + i takes each value from 0 to 15999 once, so no two threads
        // share a time. The times run from -1e15 to about 9.75e14, inside the range of
        // js_iso_string, so value() does not throw. The LL suffix makes the product 64-bit; as an
        // int it would overflow.
        const EpochMs time = (t * 2000 + i) * 123'456'789'013LL - 1'000'000'000'000'000LL;
        if (js_date_parse(js_iso_string(time).value()) != time) wrong.fetch_add(1);
        // A refused text is mixed in so that the failing path also runs concurrently; any instant
        // returned for it counts as wrong.
        if (js_date_parse("2024-01-15T24:00:01")) wrong.fetch_add(1);
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(wrong.load(), 0);
}

TEST(CivilCalendar, DayNumbersAndDatesAgreeOverLeapRulesAndTheFarYears) {
  struct Case {
    std::int64_t year;
    unsigned month;
    unsigned day;
    // Counted from 1970-01-01 as day 0. Dividing the constants truncates toward zero, which is
    // harmless here: the negative ones are whole days, and kLastMs is positive. The pair 11'016
    // and 11'017 straddles the leap day of 2000.
    std::int64_t day_number;
  } cases[] = {
      {1970, 1, 1, 0},       {1969, 12, 31, -1},         {2000, 2, 29, 11'016},     {2000, 3, 1, 11'017},
      {1900, 3, 1, -25'508}, {2024, 12, 31, 20'088},     {0, 1, 1, kYearZero / kDay},
      {-1, 1, 1, kYearMinus1 / kDay},                    {262'142, 12, 31, kLastMs / kDay},
      {-262'143, 1, 1, kFirstMs / kDay},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(days_from_civil(c.year, c.month, c.day), c.day_number) << c.year << "-" << c.month << "-" << c.day;
    // Each row is also run backwards, so both conversions must match the table and not merely each
    // other.
    const CivilDate date = civil_from_days(c.day_number);
    EXPECT_EQ(std::tuple(date.year, date.month, date.day), std::tuple(c.year, c.month, c.day)) << c.day_number;
  }
  // 2000 and 2400 are leap years, 1900 and 2100 are not; year 0 is, and so is -4.
  for (std::int64_t year : {2000, 2024, 2400, 0, -4}) EXPECT_EQ(days_in_month(year, 2), 29u) << year;
  // The rule extends unchanged to years before 0: -1 is not divisible by 4.
  for (std::int64_t year : {1900, 2023, 2100, -1}) EXPECT_EQ(days_in_month(year, 2), 28u) << year;
  EXPECT_EQ(days_in_month(2023, 4), 30u);
  EXPECT_EQ(days_in_month(2023, 12), 31u);
  EXPECT_TRUE(is_leap(-400));
  // Divisible by 100 but not by 400, so it is a common year, while -400 is a leap year.
  EXPECT_FALSE(is_leap(-100));
}

TEST(DefaultEngineClock, ReadsTheSystemClockInWholeMilliseconds) {
  using std::chrono::milliseconds;
  using std::chrono::system_clock;
  // The reading is bracketed between two others because time passes between calls. All three are
  // whole milliseconds, so equality is allowed, and the order holds as long as the system clock is
  // not set back meanwhile.
  const EpochMs before =
      std::chrono::floor<milliseconds>(system_clock::now()).time_since_epoch().count();
  const EpochMs now = default_engine_clock();
  const EpochMs after =
      std::chrono::floor<milliseconds>(system_clock::now()).time_since_epoch().count();
  EXPECT_LE(before, now);
  EXPECT_LE(now, after);
}

TEST_F(LocalZone, LocalWallClockOfAnInstant) {
  // The wall clock is given as milliseconds from 1970-01-01T00:00 local time, that is, the instant
  // plus the zone's offset: instant 0 is 01:00 in Berlin, 3'600'000, and New York in January
  // subtracts 18'000'000. For the largest EpochMs, adding Berlin's offset would leave the 64-bit
  // range, and nothing is expected.
  const struct {
    const char* tz;
    EpochMs time;
    std::optional<std::int64_t> wall;
  } cases[] = {
      {"UTC", 0, 0},
      {"Europe/Berlin", 0, 3'600'000},
      {"Europe/Berlin", -1, 3'599'999},
      {"Europe/Berlin", 1'751'668'200'000, 1'751'675'400'000},  // 2025-07-04T22:30Z is 00:30 the next day
      {"America/New_York", 1'705'312'800'000, 1'705'294'800'000},
      {"Europe/Berlin", std::numeric_limits<EpochMs>::max(), std::nullopt},
  };
  for (const auto& c : cases) {
    // Has to come before the call below, which takes no zone argument and reads the one in force.
    use_zone(c.tz);
    EXPECT_EQ(local_wall_ms(c.time), c.wall) << c.tz << " " << c.time;
  }
}

}  // namespace
}  // namespace ovik_kl::js
