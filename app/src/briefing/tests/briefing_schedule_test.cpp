/*
 * Checks the path from stored JSON to a briefing instant: loading a schedule from a state store,
 * then placing it on a local date as UTC milliseconds. The loading tests put text or a failure
 * into a MemoryStateStore and compare both the result and the captured log lines. The time tests
 * run under the fixture's zone and compare with instants parsed from ISO text. What has already
 * been warned about outlives a single test, so the test of a signed-out stretch first brings that
 * state to a known point.
 */
#include "app/src/briefing/briefing_schedule.hpp"

#include "app/src/briefing/briefing_notice_check.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>

#include <boost/json/parse.hpp>

#include "kl/core/tests/support/log_capture.hpp"
#include "kl/js/date.hpp"
#include "kl/js/tests/support/local_zone.hpp"

namespace zelto::briefing {
namespace {

using ovik_kl::js::CivilDate;

// value() throws on text that does not parse, so a mistyped literal fails the test instead of
// comparing as an empty result.
std::int64_t utc(const char* text) { return ovik_kl::js::js_date_parse(text).value(); }

// TZ=Europe/Berlin for one test unless it picks another, and put back afterwards.
class BriefingZone : public ::testing::Test {
 protected:
  static void use_zone(const char* tz) { ovik_kl::js::testing::LocalZone::use(tz); }

 private:
  // GoogleTest builds a new fixture object for each test, so the zone is set before the body runs
  // and this member's destructor runs after it, even when an ASSERT leaves the body early.
  ovik_kl::js::testing::LocalZone zone_{"Europe/Berlin"};
};

TEST(LoadBriefingSchedule, ReadsTheStoredDaysAndTime) {
  const struct {
    const char* stored;
    // The time is held as minutes after midnight: 02:30 is 2 * 60 + 30 = 150 and 23:59 is 1439.
    // Midnight is 0, so zero is a real time and cannot stand for "not set". The row with "extra"
    // shows that key order and unknown keys do not matter.
    BriefingSchedule schedule;
  } cases[] = {
      {R"({"days":"weekdays","time":"08:00"})", {8 * 60, BriefingDays::weekdays}},
      {R"({"days":"every-day","time":"02:30"})", {2 * 60 + 30, BriefingDays::every_day}},
      {R"({"time":"23:59","days":"weekends","extra":1})", {23 * 60 + 59, BriefingDays::weekends}},
      {R"({"days":"every-day","time":"00:00"})", {0, BriefingDays::every_day}},
  };
  for (const auto& c : cases) {
    runner::MemoryStateStore store;
    store.put_text(briefing_schedule_key(), c.stored);
    EXPECT_EQ(load_briefing_schedule(store), c.schedule) << c.stored;
  }
}

TEST(LoadBriefingSchedule, AnAbsentKeyIsWeekdaysAtEightWithoutAWarning) {
  ovik_kl::testing::LogCapture log(kBriefingLogTarget);
  runner::MemoryStateStore store;
  EXPECT_EQ(load_briefing_schedule(store), BriefingSchedule{});
  // Pins the default itself to 480 minutes on weekdays; the other tests compare with
  // BriefingSchedule{} and would not notice if that default changed.
  EXPECT_EQ(BriefingSchedule{}, (BriefingSchedule{8 * 60, BriefingDays::weekdays}));
  EXPECT_TRUE(log.lines().empty());
}

TEST(LoadBriefingSchedule, AnUnusableValueIsTheDefaultWithItsJsonInTheWarning) {
  // Rules kept by these rows: two-digit hour and minute, at most 23 and 59, a colon between them
  // and nothing after; a known day name in exact case; both keys present, the time a string, the
  // whole value an object. The last row has full-width digits, which are several UTF-8 bytes each
  // and do not count as digits.
  const char* unusable[] = {
      R"({"days":"weekdays","time":"8:00"})",
      R"({"days":"daily","time":"08:00"})",
      R"({"days":"weekdays","time":"24:00"})",
      R"({"days":"weekdays","time":"08:60"})",
      R"({"days":"weekdays","time":"08-00"})",
      R"({"days":"weekdays","time":"08:00 "})",
      R"({"days":"weekdays"})",
      R"({"days":"weekdays","time":800})",
      R"(["weekdays","08:00"])",
      R"("08:00")",
      R"({"days":"Weekdays","time":"08:00"})",
      R"({"days":"weekdays","time":"０８:00"})",
  };
  for (const char* stored : unusable) {
    // A new capture for each value, so the count of one below belongs to this value alone.
    ovik_kl::testing::LogCapture log(kBriefingLogTarget);
    runner::MemoryStateStore store;
    store.put_text(briefing_schedule_key(), stored);
    EXPECT_EQ(load_briefing_schedule(store), BriefingSchedule{}) << stored;
    const auto lines = log.lines();
    // ASSERT rather than EXPECT, because lines[0] is read next and must exist.
    ASSERT_EQ(lines.size(), 1u) << stored;
    EXPECT_EQ(lines[0].level, spdlog::level::warn);
    EXPECT_EQ(lines[0].text,
              std::string("the stored briefing schedule ") + stored + " is unusable; weekdays at 08:00 applies");
  }
}

TEST(LoadBriefingSchedule, AStoreErrorIsTheDefaultAndIsReportedOncePerText) {
  ovik_kl::testing::LogCapture log(kBriefingLogTarget);
  runner::MemoryStateStore store;
  store.put_text(briefing_schedule_key(), R"({"days":"every-day","time":"09:00"})");
  // A usable schedule is stored first, so getting the default shows that the failure decides and
  // not an absent key. Three loads then give two lines: the second repeats the first one's text,
  // the third brings a new text.
  store.fail_with("Nobody is signed in.");
  EXPECT_EQ(load_briefing_schedule(store), BriefingSchedule{});
  EXPECT_EQ(load_briefing_schedule(store), BriefingSchedule{});
  store.fail_with("database is locked");
  EXPECT_EQ(load_briefing_schedule(store), BriefingSchedule{});
  const auto lines = log.lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].text, "the briefing schedule did not load (Nobody is signed in.); weekdays at 08:00 applies");
  EXPECT_EQ(lines[1].text, "the briefing schedule did not load (database is locked); weekdays at 08:00 applies");
}

// Signed out, the store fails every read: the schedule's passes and the notice's check
// each meet it every minute, and each trouble is written once where it begins and once
// where it ends, not in turn on every wake.
TEST(LoadBriefingSchedule, ASignedOutStretchWritesEachTroubleOnceAtItsStartAndItsEnd) {
  // An earlier test may have left either trouble open, which would swallow the first warning
  // expected here. Raising and then ending both leaves them ended whatever came before, and doing
  // so ahead of the capture keeps these lines out of the comparison.
  log_briefing_warning(BriefingTrouble::schedule, "(test) before the stretch");
  log_briefing_warning(BriefingTrouble::notice_marker, "(test) before the stretch");
  end_briefing_trouble(BriefingTrouble::schedule, "(test)");
  end_briefing_trouble(BriefingTrouble::notice_marker, "(test)");
  ovik_kl::testing::LogCapture log(kBriefingLogTarget);
  runner::MemoryStateStore store;
  store.fail_with("Nobody is signed in.");
  const std::int64_t morning = ovik_kl::js::js_date_parse("2026-06-02T06:30:00Z").value();
  // Five wakes a minute apart make ten failing calls, yet only two warnings are expected, one for
  // each trouble.
  for (int minute = 0; minute < 5; ++minute) {
    EXPECT_EQ(load_briefing_schedule(store), BriefingSchedule{});
    EXPECT_FALSE(show_briefing_notice_if_due(store, {}, morning + minute * 60'000, {}));
  }
  // The store works again but holds nothing. Reading an absent key is still a successful read, so
  // it ends the trouble although the schedule returned is the same default as before.
  store.fail_with(std::nullopt);
  for (int minute = 0; minute < 3; ++minute) {
    EXPECT_EQ(load_briefing_schedule(store), BriefingSchedule{});
    EXPECT_FALSE(show_briefing_notice_if_due(store, {}, morning + minute * 60'000, {}));
  }
  std::vector<std::string> texts;
  for (const auto& line : log.lines()) texts.push_back(line.text);
  // Order counts here: within a wake the schedule is loaded before the notice is checked, at the
  // start of the stretch and at its end.
  EXPECT_EQ(texts, (std::vector<std::string>{
                       "the briefing schedule did not load (Nobody is signed in.); weekdays at 08:00 applies",
                       "the last briefing notification did not load (Nobody is signed in.); none shows",
                       "the briefing schedule loads again",
                       "the last briefing notification loads again",
                   }));
}

TEST_F(BriefingZone, TheDayModeDecidesWhichWeekdaysHaveABriefing) {
  // 2026-06-01 is a Monday.
  const struct {
    BriefingDays days;
    CivilDate date;
    // Empty means no briefing on that date. 08:00 in Berlin is 06:00Z in June (UTC+2) but 07:00Z
    // in January (UTC+1), which the last row covers.
    std::optional<const char*> instant;
  } cases[] = {
      {BriefingDays::weekdays, {2026, 6, 1}, "2026-06-01T06:00:00Z"},
      {BriefingDays::weekdays, {2026, 6, 5}, "2026-06-05T06:00:00Z"},
      {BriefingDays::weekdays, {2026, 6, 6}, std::nullopt},
      {BriefingDays::weekdays, {2026, 6, 7}, std::nullopt},
      {BriefingDays::weekends, {2026, 6, 1}, std::nullopt},
      {BriefingDays::weekends, {2026, 6, 6}, "2026-06-06T06:00:00Z"},
      {BriefingDays::weekends, {2026, 6, 7}, "2026-06-07T06:00:00Z"},
      {BriefingDays::every_day, {2026, 6, 6}, "2026-06-06T06:00:00Z"},
      {BriefingDays::every_day, {2026, 1, 15}, "2026-01-15T07:00:00Z"},
  };
  for (const auto& c : cases) {
    const auto expected = c.instant ? std::optional<std::int64_t>(utc(*c.instant)) : std::nullopt;
    EXPECT_EQ(briefing_time_on({8 * 60, c.days}, c.date), expected)
        << c.date.year << "-" << c.date.month << "-" << c.date.day;
  }
}

TEST_F(BriefingZone, ATimeTheClocksSkipIsAnHourLaterAndOneTheyRepeatIsTheEarlier) {
  // On 29 March Berlin jumps from 02:00 to 03:00, so 02:30 becomes 03:30 at UTC+2, which is
  // 01:30Z. On 25 October 02:30 occurs at 00:30Z and again at 01:30Z, and the first is taken.
  const BriefingSchedule half_past_two{2 * 60 + 30, BriefingDays::every_day};
  EXPECT_EQ(briefing_time_on(half_past_two, {2026, 3, 29}), utc("2026-03-29T01:30:00Z"));
  EXPECT_EQ(briefing_time_on(half_past_two, {2026, 10, 25}), utc("2026-10-25T00:30:00Z"));
  EXPECT_EQ(briefing_time_on(half_past_two, {2026, 3, 30}), utc("2026-03-30T00:30:00Z"));
  use_zone("America/New_York");
  // The same rules at UTC-5 and UTC-4: the skipped 02:30 becomes 03:30 at UTC-4, 07:30Z, and the
  // repeated 01:30 is first reached at 05:30Z.
  EXPECT_EQ(briefing_time_on(half_past_two, {2026, 3, 8}), utc("2026-03-08T07:30:00Z"));
  EXPECT_EQ(briefing_time_on({60 + 30, BriefingDays::every_day}, {2026, 11, 1}), utc("2026-11-01T05:30:00Z"));
}

TEST_F(BriefingZone, ADayTheClocksSkipWhollyHasNoBriefingWhenTheHourAfterIsSkippedToo) {
  // Samoa went from 29 to 31 December 2011: the 30th has no hour at all.
  use_zone("Pacific/Apia");
  // Moving 08:00 an hour later gives 09:00, which is missing as well, so the result is empty and
  // does not slide into the 31st. On the 31st the zone is at UTC+14, which puts 08:00 at 18:00Z
  // the day before.
  EXPECT_EQ(briefing_time_on({8 * 60, BriefingDays::every_day}, {2011, 12, 30}), std::nullopt);
  EXPECT_EQ(briefing_time_on({8 * 60, BriefingDays::every_day}, {2011, 12, 31}), utc("2011-12-30T18:00:00Z"));
}

TEST_F(BriefingZone, TodayIsTheLocalDateOfNow) {
  const BriefingSchedule eight{8 * 60, BriefingDays::weekdays};
  // 00:30 on Tuesday 2026-06-02 in Berlin is still Monday in UTC.
  EXPECT_EQ(briefing_instant_today(eight, utc("2026-06-01T22:30:00Z")), utc("2026-06-02T06:00:00Z"));
  // 07:59 in Berlin, a minute before the briefing; the instant returned is today's, whether or not
  // it has passed. The next check falls on a Saturday, which weekdays leave out.
  EXPECT_EQ(briefing_instant_today(eight, utc("2026-06-01T05:59:00Z")), utc("2026-06-01T06:00:00Z"));
  EXPECT_EQ(briefing_instant_today(eight, utc("2026-06-06T10:00:00Z")), std::nullopt);
  const std::optional<CivilDate> date = local_date_of(utc("2025-07-09T22:30:00Z"));
  ASSERT_TRUE(date);
  EXPECT_EQ(date->year, 2025);
  EXPECT_EQ(date->month, 7u);
  EXPECT_EQ(date->day, 10u);
}

}  // namespace
}  // namespace zelto::briefing
