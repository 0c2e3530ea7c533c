// The point before the briefing that the schedule syncs by, and when the notice task
// asks whether the notification is due.

#include "app/src/briefing/briefing_notice.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>

#include "app/src/briefing/briefing_schedule.hpp"
#include "connectors/runner/tests/runner_fakes.hpp"
#include "kl/core/tests/support/log_capture.hpp"
#include "kl/js/date.hpp"
#include "kl/js/tests/support/local_zone.hpp"
#include "kl/runtime/notify.hpp"

namespace zelto::briefing {
namespace {

std::int64_t at(const char* utc_text) { return ovik_kl::js::js_date_parse(utc_text).value(); }

// The warning memory is the process's: a line of its own first, so that a case never
// meets its own text left there by an earlier test.
void clear_warning_memory(const std::string& label) {
  log_briefing_warning(BriefingTrouble::schedule_unusable, "(test) before " + label);
}

std::shared_ptr<runner::MemoryStateStore> store_with(const char* schedule) {
  auto store = std::make_shared<runner::MemoryStateStore>();
  store->put_text(briefing_schedule_key(), schedule);
  return store;
}

// The clock of the notice task: now stands still, and each wait of a period ends only
// when the test lets a period pass.
class SteppedClock final : public runner::Clock {
 public:
  std::int64_t now_ms() const override { return now; }
  boost::asio::awaitable<void> sleep(std::chrono::milliseconds) const override {
    ++waits;
    auto passed = period_.wait();
    co_await std::move(passed);
  }
  void let_a_period_pass() const { period_.notify_one(); }

  std::int64_t now = runner::testing::kStartMs;
  mutable int waits = 0;

 private:
  ovik_kl::engine::Notify period_;
};

class BriefingPoint : public ::testing::Test {
 private:
  ovik_kl::js::testing::LocalZone zone_{"Europe/Berlin"};
};

TEST_F(BriefingPoint, IsTheLatestPointNotAfterNowOfTodayAndTomorrow) {
  const char* weekdays_eight = R"({"days":"weekdays","time":"08:00"})";
  const char* every_day_ten_past_midnight = R"({"days":"every-day","time":"00:10"})";
  // 2026-06-02 is a Tuesday; Berlin is two hours ahead of UTC in June.
  const struct {
    const char* schedule;
    const char* now;
    std::optional<const char*> point;
  } cases[] = {
      {weekdays_eight, "2026-06-02T05:29:00Z", std::nullopt},
      {weekdays_eight, "2026-06-02T05:30:00Z", "2026-06-02T05:30:00Z"},
      {weekdays_eight, "2026-06-02T18:00:00Z", "2026-06-02T05:30:00Z"},
      {weekdays_eight, "2026-06-06T08:00:00Z", std::nullopt},
      {weekdays_eight, "2026-06-07T21:59:00Z", std::nullopt},
      {weekdays_eight, "2026-06-07T22:30:00Z", std::nullopt},
      {every_day_ten_past_midnight, "2026-06-02T10:00:00Z", "2026-06-01T21:40:00Z"},
      {every_day_ten_past_midnight, "2026-06-02T21:39:00Z", "2026-06-01T21:40:00Z"},
      {every_day_ten_past_midnight, "2026-06-02T21:40:00Z", "2026-06-02T21:40:00Z"},
      {every_day_ten_past_midnight, "2026-06-02T21:55:00Z", "2026-06-02T21:40:00Z"},
  };
  for (const auto& c : cases) {
    auto store = store_with(c.schedule);
    const auto [due, point] = briefing_pre_sync_point(*store, at(c.now));
    EXPECT_EQ(due, c.point.has_value()) << c.schedule << " at " << c.now;
    if (c.point && due) {
      EXPECT_EQ(runner::iso_time_from_ms(point), runner::iso_time_from_ms(at(*c.point))) << c.now;
    }
  }
}

TEST_F(BriefingPoint, FollowsTheClockChangesThroughTheLocalBriefingTime) {
  // Berlin skips 02:00-03:00 on 2026-03-29 and passes 02:00-03:00 twice on 2026-10-25.
  auto store = store_with(R"({"days":"every-day","time":"02:30"})");
  const struct {
    const char* now;
    std::optional<const char*> point;
  } cases[] = {
      // The skipped 02:30 is taken at 03:30 CEST (01:30Z), so its point is 01:00Z.
      {"2026-03-29T00:59:00Z", std::nullopt},
      {"2026-03-29T01:00:00Z", "2026-03-29T01:00:00.000Z"},
      // The repeated 02:30 is the earlier one, 02:30 CEST (00:30Z); its point is 00:00Z.
      {"2026-10-24T23:59:00Z", std::nullopt},
      {"2026-10-25T00:00:00Z", "2026-10-25T00:00:00.000Z"},
  };
  for (const auto& c : cases) {
    const auto [due, point] = briefing_pre_sync_point(*store, at(c.now));
    EXPECT_EQ(due, c.point.has_value()) << c.now;
    if (c.point && due) {
      EXPECT_EQ(runner::iso_time_from_ms(point), *c.point) << c.now;
    }
  }
}

TEST_F(BriefingPoint, AnUnusableScheduleFallsBackWithOneWarningForAllItsReaders) {
  const char* unusable[] = {
      R"({"days":"weekdays","time":"8:00"})",
      R"({"days":"weekdays","time":"24:00"})",
      R"({"days":"weekdays","time":"07:60"})",
      R"({"days":"Weekdays","time":"08:00"})",
  };
  for (const char* stored : unusable) {
    clear_warning_memory(stored);
    ovik_kl::testing::LogCapture log(kBriefingLogTarget);
    auto store = store_with(stored);
    // The schedule's passes and the notice task's check read it every minute.
    const runner::PreSyncPoint point = briefing_pre_sync_point_over(store);
    for (int minute = 0; minute < 3; ++minute) {
      const auto [due, when] = point(at("2026-06-02T05:30:00Z") + minute * 60'000);
      EXPECT_TRUE(due) << stored;
      EXPECT_EQ(when, at("2026-06-02T05:30:00Z")) << stored;
      EXPECT_EQ(load_briefing_schedule(*store), BriefingSchedule{}) << stored;
    }
    const auto lines = log.lines();
    ASSERT_EQ(lines.size(), 1u) << stored;
    EXPECT_EQ(lines[0].level, spdlog::level::warn);
    EXPECT_EQ(lines[0].text,
              std::string("the stored briefing schedule ") + stored + " is unusable; weekdays at 08:00 applies");
  }
}

TEST(BriefingNoticeTask, ChecksAtOnceAfterEveryChangeAndAfterEveryQuietPeriodUntilTheRunnerIsGone) {
  runner::testing::RunnerFixture fixture;
  auto clock = std::make_shared<SteppedClock>();
  struct Check {
    std::size_t sources;
    std::int64_t now;
  };
  std::vector<Check> checks;
  BriefingNoticeCheck check = [&](runner::StateStore& store, const runner::SourceList& sources, std::int64_t now) {
    EXPECT_EQ(&store, fixture.store.get());
    checks.push_back({sources.size(), now});
    return false;
  };
  bool ended = false;
  auto task = briefing_notice_task(check, fixture.runner->subscribe(),
                                   std::weak_ptr<const runner::Runner>(fixture.runner), fixture.store, clock);
  boost::asio::co_spawn(fixture.io, std::move(task), [&](std::exception_ptr error) {
    EXPECT_FALSE(error);
    ended = true;
  });

  fixture.io.poll();
  ASSERT_EQ(checks.size(), 1u);
  EXPECT_EQ(checks[0].sources, 0u);
  EXPECT_EQ(checks[0].now, runner::testing::kStartMs);

  clock->now += 60'000;
  clock->let_a_period_pass();
  fixture.io.poll();
  ASSERT_EQ(checks.size(), 2u);
  EXPECT_EQ(checks[1].now, runner::testing::kStartMs + 60'000);

  // A registration publishes the source list at least once; every change is one check
  // more, with the list as it stands then.
  fixture.io.restart();
  bool registered = false;
  auto registration = fixture.runner->register_source("gmail", fixture.mailbox, 30, std::string("Ada"));
  boost::asio::co_spawn(fixture.io, std::move(registration), [&](std::exception_ptr error, auto answer) {
    EXPECT_FALSE(error);
    EXPECT_TRUE(answer.has_value());
    registered = true;
  });
  // The task's wait keeps the context busy, so it is polled rather than run to its end.
  while (!registered && fixture.io.poll() > 0) {
  }
  ASSERT_TRUE(registered);
  fixture.io.poll();
  ASSERT_GE(checks.size(), 3u);
  EXPECT_EQ(checks.back().sources, 1u);
  EXPECT_FALSE(ended);
  // Each pass waits afresh: one wait per check so far.
  EXPECT_EQ(clock->waits, static_cast<int>(checks.size()));

  const std::size_t before = checks.size();
  fixture.runner.reset();
  clock->let_a_period_pass();
  fixture.io.restart();
  fixture.io.poll();
  EXPECT_TRUE(ended);
  EXPECT_EQ(checks.size(), before);
}

}  // namespace
}  // namespace zelto::briefing
