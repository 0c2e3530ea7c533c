// The forced update against a scripted host, a schedule clock and a runner list the test
// publishes: its steps, its retries every schedule minute, its wait for the person and
// for sync runs, and how it ends.

#include "app/src/updater/required_update.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/src/updater/tests/engine_fakes.hpp"
#include "kl/core/tests/support/log_capture.hpp"

namespace zelto::updater::required_tests {
namespace {

using engine_testing::EngineFixture;
using engine_testing::failure;
using engine_testing::installed;
using engine_testing::kMinute;
using engine_testing::kStartMs;
using engine_testing::manifest;
using engine_testing::version;

UpdateStatus required(UpdateStep::Variant step) { return required_state("2.0.0", UpdateStep{std::move(step)}); }

// The policy as it is saved while the minimum stands and nothing is held. The interval of 5
// matches what manifest() offers, so a later save with the hold gone compares equal to it.
Policy requires_two() { return Policy{.min_version = "2.0.0", .check_interval_minutes = 5, .held = std::nullopt}; }

// Offers 2.0.0 and requires it too, so installing what is offered also meets the minimum.
ManifestFacts requiring_two() { return manifest(version(2, 0, 0), version(2, 0, 0)); }

runner::SourceList one_source(bool run_in_flight) {
  runner::SourceState source = runner::SourceState::make("gmail");
  if (run_in_flight) {
    runner::RunFact run;
    run.run_id = "run-1";
    source.current = run;
  }
  return {source};
}

TEST(RequiredUpdate, ASavedMinimumStartsRequiredFetchesAtOnceAndRetriesEveryMinuteUntilItIsInstalled) {
  EngineFixture fixture;
  ovik_kl::testing::LogCapture log(kEngineLogTarget);
  auto& host = *fixture.host;
  host.manifests = {requiring_two(), requiring_two()};
  // The first install succeeds but reports 1.9.0, which is below 2.0.0, so it counts as an
  // unfinished attempt; the second meets the minimum and leads to the restart.
  host.installs = {installed("1.9.0"), installed("2.0.0")};

  const UpdateStatus initial = fixture.start(requires_two(), version(1, 5, 0));
  EXPECT_EQ(write_updater_state_json(initial),
            R"({"state":"required","minVersion":"2.0.0","step":{"kind":"waiting-for-network"}})");
  // The restart ends the engine task.
  ASSERT_TRUE(fixture.run_until([&] { return !fixture.engine_running(); }));
  EXPECT_EQ(host.restarts, 1);

  // The first fetch comes with no wait, at the start time, and the retry one schedule minute (20
  // ms) later. The clock moves when a sleep ends, so these readings are exact whatever the real
  // timing was.
  EXPECT_EQ(host.fetch_times, (std::vector<std::int64_t>{kStartMs, kStartMs + kMinute.count()}));
  EXPECT_EQ(host.downloads, 2);
  // The list opens with downloading: the initial waiting-for-network state is returned by start()
  // and not published. The same state appears here after the first attempt because downloading
  // came between.
  EXPECT_EQ(host.published, (std::vector<UpdateStatus>{
                                required(UpdateStep::Downloading{0}),
                                required(UpdateStep::WaitingForNetwork{}),
                                required(UpdateStep::Downloading{0}),
                                required(UpdateStep::Restarting{}),
                            }));
  const auto texts = engine_testing::logged_texts(log.lines());
  EXPECT_EQ(std::count(texts.begin(), texts.end(),
                       "updater: the forced update to 2.0.0 did not finish (the installed version 1.9.0 is below "
                       "2.0.0); trying again in 1 minute"),
            1);
}

TEST(RequiredUpdate, ARunInFlightDelaysTheAttemptAndTheRestart) {
  EngineFixture fixture;
  auto& host = *fixture.host;
  host.manifests = {requiring_two()};
  host.installs = {installed("2.0.0")};
  // A sync starts while the download runs, so the restart waits for it too.
  host.on_fetch[1] = [&] { fixture.publish_sources(one_source(true)); };
  fixture.publish_sources(one_source(true));

  fixture.start(requires_two(), version(1, 5, 0));
  ASSERT_TRUE(fixture.run_until([&] { return !host.published.empty(); }));
  EXPECT_EQ(host.published.back(), required(UpdateStep::WaitingForRun{}));
  // No fetch yet: the wait for the run comes before the manifest is asked for, not just before the
  // download.
  EXPECT_TRUE(host.fetch_times.empty());

  // Ending the run lets the first fetch happen, whose hook puts a run in flight again. The three
  // states are then waiting-for-run, downloading at 0 and waiting-for-run, with 2.0.0 installed
  // but no restart.
  fixture.publish_sources(one_source(false));
  ASSERT_TRUE(fixture.run_until([&] { return host.published.size() >= 3; }));
  EXPECT_EQ(host.restarts, 0);
  EXPECT_EQ(host.published.back(), required(UpdateStep::WaitingForRun{}));

  fixture.publish_sources(one_source(false));
  ASSERT_TRUE(fixture.run_until([&] { return host.restarts == 1; }));
  EXPECT_EQ(host.published, (std::vector<UpdateStatus>{
                                required(UpdateStep::WaitingForRun{}),
                                required(UpdateStep::Downloading{0}),
                                required(UpdateStep::WaitingForRun{}),
                                required(UpdateStep::Restarting{}),
                            }));
}

TEST(RequiredUpdate, EachFailedAttemptShowsItsStepAndLogsItsReason) {
  const struct {
    InstallOutcome outcome;
    UpdateStep::Variant step;
    const char* reason;
  } cases[] = {
      {InstallOutcome{InstallOutcome::NothingNewer{}}, UpdateStep::WaitingForNetwork{},
       "the update endpoint offered nothing newer"},
      {failure(InstallFailureKind::check, "the signature does not verify"), UpdateStep::FailedCheck{},
       "the signature does not verify"},
      {failure(InstallFailureKind::network, "connection refused"), UpdateStep::WaitingForNetwork{},
       "connection refused"},
  };
  for (const auto& c : cases) {
    EngineFixture fixture;
    ovik_kl::testing::LogCapture log(kEngineLogTarget);
    auto& host = *fixture.host;
    host.manifests = {requiring_two()};
    host.installs = {c.outcome};
    fixture.start(requires_two(), version(1, 5, 0));
    // The second attempt's fetch finds no manifest: a retry of its own, a minute later.
    ASSERT_TRUE(fixture.run_until([&] { return host.fetch_times.size() >= 2; })) << c.reason;
    EXPECT_EQ(host.fetch_times[1] - host.fetch_times[0], kMinute.count()) << c.reason;
    ASSERT_GE(host.published.size(), 2u);
    // Index 0 is downloading at 0 and index 1 the step for this outcome. The last entry would not
    // do: the second attempt fails for want of a manifest and may already have shown its own step.
    EXPECT_EQ(host.published[1], required(c.step)) << c.reason;
    const auto texts = engine_testing::logged_texts(log.lines());
    ASSERT_FALSE(texts.empty());
    EXPECT_EQ(texts.front(), std::string("updater: the forced update to 2.0.0 did not finish (") + c.reason +
                                 "); trying again in 1 minute");
  }
}

// Three fetches: the first downloads and fails to install, the second comes after the 5 minute
// interval and finds 2.0.0 held, the third follows the request and downloads again.
TEST(RequiredUpdate, AFailedInstallWaitsForThePersonWhoseRequestDownloadsAgain) {
  EngineFixture fixture;
  auto& host = *fixture.host;
  host.manifests = {requiring_two(), requiring_two(), requiring_two()};
  host.installs = {failure(InstallFailureKind::install, "read-only file system"), installed("2.0.0")};
  fixture.start(requires_two(), version(1, 5, 0));

  // Without a request, the held minimum is not downloaded again after the interval.
  ASSERT_TRUE(fixture.run_until([&] { return host.fetch_times.size() >= 2; }));
  EXPECT_EQ(host.fetch_times[1] - host.fetch_times[0], 5 * kMinute.count());
  EXPECT_EQ(host.downloads, 1);
  EXPECT_EQ(host.published.back(), required(UpdateStep::InstallFailed{"read-only file system"}));
  ASSERT_FALSE(host.saved.empty());
  EXPECT_EQ(host.saved.back(),
            (Policy{.min_version = "2.0.0", .check_interval_minutes = 5,
                    .held = HeldUpdate{"2.0.0", "read-only file system"}}));

  fixture.ask_install();
  ASSERT_TRUE(fixture.run_until([&] { return host.restarts == 1; }));
  EXPECT_EQ(host.downloads, 2);
  // Both readings are equal because the request cancels the sleep: a cancelled sleep throws before
  // it moves the clock, so the third fetch comes at the time of the second.
  EXPECT_EQ(host.fetch_times[2], host.fetch_times[1]);
  // The successful install removes the hold from the saved policy while the minimum stays in it.
  EXPECT_EQ(host.saved.back(), requires_two());
  EXPECT_EQ(host.published.back(), required(UpdateStep::Restarting{}));
}

TEST(RequiredUpdate, ADroppedMinimumReleasesTheFlowAndTheCheckFollowsAtOnce) {
  EngineFixture fixture;
  ovik_kl::testing::LogCapture log(kEngineLogTarget);
  auto& host = *fixture.host;
  host.manifests = {std::unexpected(std::string("the manifest did not load: connection refused")),
                    manifest(version(2, 1, 0)), manifest(version(2, 1, 0))};
  host.installs = {InstallOutcome{InstallOutcome::NothingNewer{}}};
  // A request taken up by nobody yet: the release clears it.
  ASSERT_FALSE(fixture.wake->set_install_asked());
  // The flag was set without the signal that ask_install() adds, so no wait is cut short by it.
  fixture.start(requires_two(), version(1, 5, 0));
  ASSERT_TRUE(fixture.run_until([&] { return host.fetch_times.size() >= 4; }));

  const std::int64_t after_retry = kStartMs + kMinute.count();
  // The failed first fetch costs one minute. The second, at +20 ms, finds no minimum and releases
  // the flow; the engine's own check fetches at the same reading, and the next follows 5 minutes
  // later, at +120 ms.
  EXPECT_EQ(host.fetch_times,
            (std::vector<std::int64_t>{kStartMs, after_retry, after_retry, after_retry + 5 * kMinute.count()}));
  // No required state is published: the retry shows waiting-for-network, equal to the initial
  // state, and a state equal to the current one is not sent again. The first idle is the release,
  // the second the end of a download with nothing newer.
  EXPECT_EQ(host.published, (std::vector<UpdateStatus>{
                                UpdateStatus{UpdateStatus::Idle{}},
                                UpdateStatus{UpdateStatus::Downloading{"2.1.0", 0}},
                                UpdateStatus{UpdateStatus::Idle{}},
                            }));
  EXPECT_FALSE(fixture.wake->install_asked());
  const auto texts = engine_testing::logged_texts(log.lines());
  ASSERT_FALSE(texts.empty());
  EXPECT_EQ(texts.front(),
            "updater: the forced update to 2.0.0 did not finish (the manifest did not load: connection refused); "
            "trying again in 1 minute");
}

TEST(RequiredUpdate, AVersionInstalledEarlierInTheRunThatMeetsTheMinimumRestartsWithoutADownload) {
  EngineFixture fixture;
  auto& host = *fixture.host;
  // The first manifest has no minimum, so 2.0.0 is installed by an ordinary check and stays ready.
  // The next one requires 2.0.0 while 1.5.0 still runs, which starts the forced flow.
  host.manifests = {manifest(version(2, 0, 0)), requiring_two(), requiring_two()};
  host.installs = {installed("2.0.0")};
  fixture.start(Policy{}, version(1, 5, 0));
  ASSERT_TRUE(fixture.run_until([&] { return host.restarts == 1; }));
  EXPECT_EQ(host.downloads, 1);
  EXPECT_EQ(host.published, (std::vector<UpdateStatus>{
                                UpdateStatus{UpdateStatus::Downloading{"2.0.0", 0}},
                                UpdateStatus{UpdateStatus::Ready{"2.0.0"}},
                                required(UpdateStep::Restarting{}),
                            }));
}

}  // namespace
}  // namespace zelto::updater::required_tests
