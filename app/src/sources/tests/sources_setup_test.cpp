/*
 * Checks that the set-up builds the runner and schedule and starts the tasks around them, and that
 * the run watch reports truthfully on a real runner. The set-up test holds all sleeps on a gated
 * clock, so it can see what happens at once and what only after a wait. The watch tests start a
 * wait as a coroutine, show that it is still pending, then remove what blocks it and drive it to
 * its end.
 */
#include "app/src/sources/sources_app.hpp"

#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <gtest/gtest.h>

#include "app/src/sources/runner_run_watch.hpp"
#include "app/src/sources/tests/support/sources_fixture.hpp"

namespace zelto::sources {
namespace {

TEST(SourcesSetup, WithoutTheStateDatabaseNothingIsMade) {
  testing::SourcesFixture fixture;
  // Taking the database away must make the set-up fail before it stores a runner or a schedule in
  // the app; both are checked to be empty below.
  fixture.app->state_db = nullptr;
  auto set_up = sources_setup(fixture.app);
  ASSERT_FALSE(set_up);
  EXPECT_EQ(set_up.error(), "the state database is not managed");
  EXPECT_FALSE(fixture.app->runner);
  EXPECT_FALSE(fixture.app->schedule);
}

TEST(SourcesSetup, BuildsTheRunnerAndStartsTheScheduleAndTheTasksThatFollowIt) {
  testing::SourcesFixture fixture;
  auto gated = std::make_shared<testing::GatedClock>();
  fixture.app->clock = gated;
  std::vector<std::int64_t> asked;
  // Records the time it is asked with and answers false, handing the same time back.
  fixture.app->pre_sync_point = [&asked](std::int64_t now) {
    asked.push_back(now);
    return std::pair<bool, std::int64_t>(false, now);
  };
  ASSERT_TRUE(sources_setup(fixture.app));
  ASSERT_TRUE(fixture.app->runner);
  ASSERT_TRUE(fixture.app->schedule);
  const email::RunnerSettings& settings = fixture.app->runner->settings();
  EXPECT_EQ(settings.batch_size, 20u);
  EXPECT_EQ(settings.throttled_pace, std::chrono::seconds(8));
  EXPECT_EQ(settings.min_pace, std::chrono::seconds(2));
  EXPECT_EQ(settings.retry_base, std::chrono::seconds(1));
  EXPECT_EQ(settings.retry_cap, std::chrono::seconds(64));
  EXPECT_EQ(settings.retry_window, std::chrono::seconds(180));

  fixture.settle();
  // The tray's first pass ran at once; the forwarder waits for a change; the schedule
  // sleeps its first minute.
  ASSERT_EQ(fixture.tray->applied().size(), 1u);
  EXPECT_EQ(fixture.tray->applied()[0].activity, lib::TrayActivity::idle);
  EXPECT_TRUE(fixture.events->sent().empty());
  // Only the schedule is asleep. A forwarder that had already begun its pause would add a second
  // entry here.
  EXPECT_EQ(gated->sleeps(), std::vector<std::int64_t>{60'000});
  EXPECT_TRUE(asked.empty());

  // After its minute the schedule asks the briefing's point with the clock's now.
  gated->allow(1);
  fixture.settle();
  EXPECT_EQ(asked, std::vector<std::int64_t>{runner::testing::kStartMs});
  // Stopped before the next sleep is let go, so that the schedule wakes to find itself stopped.
  fixture.app->schedule->stop();
  gated->allow(1);
  fixture.settle();
}

TEST(RunnerRunWatch, TheCloseWaitsOnTheRealRunnersRunInFlight) {
  testing::SourcesFixture fixture;
  boost::asio::io_context runs;
  fixture.make_runner(&runs);
  const std::shared_ptr<kl::RunnerRunWatch> watch = runner_run_watch(fixture.app->runner);

  // Nothing runs: the wait ends at once.
  EXPECT_FALSE(watch->run_in_flight());
  fixture.run(kl::wait_runner_run_end(*watch));

  fixture.register_fake(fixture.mailbox("gmail"));
  // Taken before the start, because the test compares epochs: starting a run has to move the
  // counter, which lets a waiter notice the change.
  const std::uint64_t before = watch->in_flight_changes().epoch();
  ASSERT_TRUE(fixture.app->runner->start_run("gmail", runner::Reason::focus, {}));
  EXPECT_TRUE(watch->run_in_flight());
  EXPECT_NE(watch->in_flight_changes().epoch(), before);

  bool ended = false;
  boost::asio::co_spawn(fixture.io, kl::wait_runner_run_end(*watch), [&ended](std::exception_ptr) { ended = true; });
  // Gives the wait every chance to finish while the run is held on `runs`; it must still be
  // pending afterwards.
  fixture.settle();
  EXPECT_FALSE(ended);
  runs.run();  // the run goes ahead and ends
  fixture.drive_until(ended);
  EXPECT_FALSE(watch->run_in_flight());
}

TEST(RunnerRunWatch, PassingTheSourcesLockWaitsForEveryHolder) {
  testing::SourcesFixture fixture;
  fixture.make_runner();
  const std::shared_ptr<kl::RunnerRunWatch> watch = runner_run_watch(fixture.app->runner);
  // A shared hold is enough to block the pass, so passing the lock has to wait for readers as well
  // as for a registration.
  auto reader = fixture.app->runner->registration_gate().try_lock_shared();
  ASSERT_TRUE(reader);
  bool passed = false;
  boost::asio::co_spawn(fixture.io, watch->pass_sources_lock(), [&passed](std::exception_ptr) { passed = true; });
  fixture.settle();
  EXPECT_FALSE(passed);
  // Dropping the guard releases the shared hold, the only thing the pass was waiting for.
  reader.reset();
  fixture.drive_until(passed);
  // Let go again: a registration can take the gate at once.
  EXPECT_TRUE(fixture.app->runner->registration_gate().try_lock());
}

}  // namespace
}  // namespace zelto::sources
