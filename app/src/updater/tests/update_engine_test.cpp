// The update engine against a scripted host and a schedule clock: when it checks, what
// it publishes and saves for each outcome, the held update, and its waits.

#include "app/src/updater/update_engine.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>

#include "app/src/updater/tests/engine_fakes.hpp"
#include "kl/core/tests/support/log_capture.hpp"

namespace zelto::updater::engine_tests {
namespace {

using engine_testing::EngineFixture;
using engine_testing::failure;
using engine_testing::installed;
using engine_testing::kMinute;
using engine_testing::kStartMs;
using engine_testing::manifest;
using engine_testing::version;

UpdateStatus downloading(std::string v, std::uint8_t percent) {
  return UpdateStatus{UpdateStatus::Downloading{std::move(v), percent}};
}
UpdateStatus ready(std::string v) { return UpdateStatus{UpdateStatus::Ready{std::move(v)}}; }
UpdateStatus needs_you(std::string v, std::string reason) {
  return UpdateStatus{UpdateStatus::NeedsYou{std::move(v), std::move(reason)}};
}
UpdateStatus failed(std::string reason) { return UpdateStatus{UpdateStatus::Failed{std::move(reason)}}; }
UpdateStatus idle() { return UpdateStatus{UpdateStatus::Idle{}}; }

// Matches what the engine saves once a manifest() was read, whose interval is 5; the argument adds
// the held version when there is one.
Policy interval_five(std::optional<HeldUpdate> held = std::nullopt) {
  return Policy{.min_version = std::nullopt, .check_interval_minutes = 5, .held = std::move(held)};
}

std::size_t count_of(const std::vector<std::string>& texts, const std::string& text) {
  return static_cast<std::size_t>(std::count(texts.begin(), texts.end(), text));
}

TEST(UpdaterStateJson, IsOneCompactObjectWithTheFieldsInTheirOrder) {
  const struct {
    UpdateStatus state;
    const char* json;
  } cases[] = {
      {idle(), R"({"state":"idle"})"},
      {downloading("1.5.0", 42), R"({"state":"downloading","version":"1.5.0","percent":42})"},
      {ready("1.4.0"), R"({"state":"ready","version":"1.4.0"})"},
      {failed("the manifest answered 404 Not Found"), R"({"state":"failed","reason":"the manifest answered 404 Not Found"})"},
      {needs_you("1.5.0", "disk \"full\"\n"), R"({"state":"needs-you","version":"1.5.0","reason":"disk \"full\"\n"})"},
      {UpdateStatus{UpdateStatus::Required{"2.0.0", UpdateStep{UpdateStep::WaitingForRun{}}}},
       R"({"state":"required","minVersion":"2.0.0","step":{"kind":"waiting-for-run"}})"},
      {UpdateStatus{UpdateStatus::Required{"2.0.0", UpdateStep{UpdateStep::WaitingForNetwork{}}}},
       R"({"state":"required","minVersion":"2.0.0","step":{"kind":"waiting-for-network"}})"},
      {UpdateStatus{UpdateStatus::Required{"2.0.0", UpdateStep{UpdateStep::FailedCheck{}}}},
       R"({"state":"required","minVersion":"2.0.0","step":{"kind":"failed-check"}})"},
      {UpdateStatus{UpdateStatus::Required{"2.0.0", UpdateStep{UpdateStep::Downloading{100}}}},
       R"({"state":"required","minVersion":"2.0.0","step":{"kind":"downloading","percent":100}})"},
      {UpdateStatus{UpdateStatus::Required{"2.0.0", UpdateStep{UpdateStep::InstallFailed{"read-only"}}}},
       R"({"state":"required","minVersion":"2.0.0","step":{"kind":"install-failed","reason":"read-only"}})"},
      {UpdateStatus{UpdateStatus::Required{"2.0.0", UpdateStep{UpdateStep::Restarting{}}}},
       R"({"state":"required","minVersion":"2.0.0","step":{"kind":"restarting"}})"},
  };
  // Compares the text byte for byte, so field order and the absence of spaces matter. The expected
  // strings are raw literals: in the needs-you case the backslashes are part of the JSON, which
  // checks that quotes and the newline are escaped.
  for (const auto& c : cases) EXPECT_EQ(write_updater_state_json(c.state), c.json);
}

TEST(UpdaterControl, AnswersIdleUntilAStateIsStoredAndTheWakeTakesOneRequest) {
  UpdaterControl control(std::make_shared<UpdateWake>());
  EXPECT_EQ(control_state(control), idle());
  control_set_state(control, needs_you("1.5.0", "disk full"));
  EXPECT_EQ(control_state(control), needs_you("1.5.0", "disk full"));

  UpdateWake& wake = *control.wake();
  // set_install_asked() answers the flag's value before the call: false for the request that was
  // taken, true for one that finds another pending, and false again once the flag was cleared.
  EXPECT_FALSE(wake.set_install_asked());
  EXPECT_TRUE(wake.set_install_asked());
  EXPECT_TRUE(wake.install_asked());
  wake.clear_install_asked();
  EXPECT_FALSE(wake.set_install_asked());
  wake.signal();
  wake.signal();
  EXPECT_TRUE(wake.has_signal());
}

TEST(UpdateEngine, TheFirstCheckComesOneMinuteAfterStartOrAtOnceOnARequest) {
  const struct {
    const char* label;
    Policy saved;
    bool request_before_start;
    std::int64_t first_fetch_at;
  } cases[] = {
      {"nothing saved", Policy{}, false, kStartMs + kMinute.count()},
      {"a held update saved", interval_five(HeldUpdate{"1.5.0", "disk full"}), false, kStartMs + kMinute.count()},
      {"a request in the first minute", interval_five(HeldUpdate{"1.5.0", "disk full"}), true, kStartMs},
  };
  for (const auto& c : cases) {
    EngineFixture fixture;
    // Asking before the start stores the signal, so the engine's first wait ends at once. The
    // sleep that was cut short leaves the clock where it was, and the fetch is recorded at
    // kStartMs and not 20 ms later.
    if (c.request_before_start) fixture.ask_install();
    fixture.start(c.saved, version(1, 0, 0));
    // The cycle a request started takes the request up at its end.
    ASSERT_TRUE(fixture.run_until([&] { return !fixture.host->fetch_times.empty() && !fixture.wake->install_asked(); }))
        << c.label;
    EXPECT_EQ(fixture.host->fetch_times[0], c.first_fetch_at) << c.label;
  }
}

TEST(UpdateEngine, AFailedInstallHoldsItsVersionUntilThePersonAsksWhileANewerOneIsTaken) {
  EngineFixture fixture;
  ovik_kl::testing::LogCapture log(kEngineLogTarget);
  auto& host = *fixture.host;
  // Check by check: the first downloads 1.5.0 and holds it, the second passes it over, the third
  // is asked for and tries it again, the fourth takes 1.5.1 without being asked. The fifth fetch
  // finds the script empty and marks the end of the fourth check.
  host.manifests = {manifest(version(1, 5, 0)), manifest(version(1, 5, 0)), manifest(version(1, 5, 0)),
                    manifest(version(1, 5, 1))};
  host.installs = {failure(InstallFailureKind::install, "disk full"),
                   failure(InstallFailureKind::install, "disk still full"), installed("1.5.1")};
  // The person asks during the second check, which the wake did not start: the request
  // stays set through its end and starts the third check at once, as an asked one.
  bool asked_at_third = false;
  // Both flags start at the opposite of what is expected, so a hook that did not run fails the
  // test.
  bool asked_at_fourth = true;
  host.on_fetch[2] = [&] { fixture.ask_install(); };
  host.on_fetch[3] = [&] { asked_at_third = fixture.wake->install_asked(); };
  host.on_fetch[4] = [&] { asked_at_fourth = fixture.wake->install_asked(); };

  EXPECT_EQ(fixture.start(Policy{}, version(1, 0, 0)), idle());
  ASSERT_TRUE(fixture.run_until([&] { return host.fetch_times.size() >= 5; }));

  EXPECT_EQ(host.downloads, 3);
  EXPECT_EQ(host.published, (std::vector<UpdateStatus>{
                                downloading("1.5.0", 0),
                                needs_you("1.5.0", "disk full"),
                                downloading("1.5.0", 0),
                                needs_you("1.5.0", "disk still full"),
                                downloading("1.5.1", 0),
                                ready("1.5.1"),
                            }));
  // The first save takes over the manifest's interval, before a hold exists. The next two store
  // the hold with the latest reason, and the last one, without a hold, belongs to the check that
  // took 1.5.1.
  EXPECT_EQ(host.saved, (std::vector<Policy>{
                            interval_five(),
                            interval_five(HeldUpdate{"1.5.0", "disk full"}),
                            interval_five(HeldUpdate{"1.5.0", "disk still full"}),
                            interval_five(),
                        }));
  EXPECT_TRUE(asked_at_third);
  EXPECT_FALSE(asked_at_fourth);
  EXPECT_EQ(host.fetch_times[2], host.fetch_times[1]);
  EXPECT_EQ(host.fetch_times[1] - host.fetch_times[0], 5 * kMinute.count());

  const auto texts = engine_testing::logged_texts(log.lines());
  // Written by the second check alone: the asked third one goes past the hold. The next text is
  // found once too, because the third check logs another reason, disk still full.
  EXPECT_EQ(count_of(texts, "updater: 1.5.0 waits for the person; its install step failed before"), 1u);
  EXPECT_EQ(count_of(texts, "updater: 1.5.0 downloaded, and its install step failed (disk full); it waits for the person"),
            1u);
}

TEST(UpdateEngine, AReadyUpdateStaysShownWhenALaterOneFailsAndIsNotDownloadedTwice) {
  EngineFixture fixture;
  auto& host = *fixture.host;
  // The second 1.5.0 meets the hold and the second 1.4.0 the version already installed in this
  // run, so neither uses up an install result; the third result is left for 1.6.0.
  host.manifests = {manifest(version(1, 4, 0)), manifest(version(1, 5, 0)), manifest(version(1, 5, 0)),
                    manifest(version(1, 4, 0)), manifest(version(1, 6, 0))};
  host.installs = {installed("1.4.0"), failure(InstallFailureKind::install, "disk full"),
                   failure(InstallFailureKind::check, "the signature does not verify")};
  fixture.start(Policy{}, version(1, 0, 0));
  ASSERT_TRUE(fixture.run_until([&] { return host.fetch_times.size() >= 6; }));

  // 1.5.0 is held after its failed install, 1.4.0 is installed already: only 1.4.0,
  // 1.5.0 and 1.6.0 are downloaded, and ready 1.4.0 comes back after each failure.
  EXPECT_EQ(host.downloads, 3);
  // Both kinds of failure go back to ready 1.4.0, where without a ready update they would show
  // needs-you or failed.
  EXPECT_EQ(host.published, (std::vector<UpdateStatus>{
                                downloading("1.4.0", 0),
                                ready("1.4.0"),
                                downloading("1.5.0", 0),
                                ready("1.4.0"),
                                downloading("1.6.0", 0),
                                ready("1.4.0"),
                            }));
  ASSERT_FALSE(host.saved.empty());
  // The hold on 1.5.0 is saved though the published state is ready. The failure of 1.6.0 neither
  // replaces it nor adds a hold: a failed install step does that, a failed signature check does
  // not.
  EXPECT_EQ(host.saved.back(), interval_five(HeldUpdate{"1.5.0", "disk full"}));
}

TEST(UpdateEngine, EachDownloadOutcomeBecomesItsStateAndProgressPublishesStraightThrough) {
  const struct {
    InstallOutcome outcome;
    UpdateStatus final_state;
    std::optional<std::string> warning;
  } cases[] = {
      {installed("1.5.0"), ready("1.5.0"), std::nullopt},
      {InstallOutcome{InstallOutcome::NothingNewer{}}, idle(), std::nullopt},
      {failure(InstallFailureKind::check, "the signature was made with another key"),
       failed("the signature was made with another key"),
       "updater: the update to 1.5.0 failed: the signature was made with another key"},
      {failure(InstallFailureKind::network, "Download request failed with status: 404"),
       failed("Download request failed with status: 404"),
       "updater: the update to 1.5.0 failed: Download request failed with status: 404"},
  };
  for (const auto& c : cases) {
    EngineFixture fixture;
    ovik_kl::testing::LogCapture log(kEngineLogTarget);
    auto& host = *fixture.host;
    host.manifests = {manifest(version(1, 5, 0))};
    host.installs = {c.outcome};
    // The 0 here gives the second downloading state at 0 below: the engine publishes its own 0
    // first, then each reported percent passes through, repeated or not.
    host.progress_script = {0, 40, 100};
    fixture.start(Policy{}, version(1, 0, 0));
    ASSERT_TRUE(fixture.run_until([&] { return host.fetch_times.size() >= 2; }));
    // Progress goes straight to the host while the engine keeps downloading at 0 as its
    // own state, so the state after the download is compared with that and published.
    EXPECT_EQ(host.published, (std::vector<UpdateStatus>{
                                  downloading("1.5.0", 0),
                                  downloading("1.5.0", 0),
                                  downloading("1.5.0", 40),
                                  downloading("1.5.0", 100),
                                  c.final_state,
                              }))
        << write_updater_state_json(c.final_state);
    if (c.warning) {
      EXPECT_EQ(count_of(engine_testing::logged_texts(log.lines()), *c.warning), 1u);
    }
  }
}

TEST(UpdateEngine, AHeldEntryThatNoLongerAppliesIsDroppedAtStart) {
  EngineFixture fixture;
  // 1.5.0 itself runs now: the hold is over.
  const UpdaterContext context = fixture.context(interval_five(HeldUpdate{"1.5.0", "disk full"}), version(1, 5, 0));
  // Building the context is enough: the hold is judged there, before an engine task runs, and the
  // policy without it is saved at once, so that the entry does not come back at the next start.
  EXPECT_EQ(context.state, idle());
  EXPECT_FALSE(context.held.has_value());
  EXPECT_EQ(fixture.host->saved, (std::vector<Policy>{interval_five()}));

  // Running 1.4.0 is still below the held 1.5.0, so the hold stays, needs-you is the state from
  // the start, and with nothing changed nothing is saved.
  EngineFixture still_held;
  const UpdaterContext held = still_held.context(interval_five(HeldUpdate{"1.5.0", "disk full"}), version(1, 4, 0));
  EXPECT_EQ(held.state, needs_you("1.5.0", "disk full"));
  EXPECT_TRUE(still_held.host->saved.empty());
}

// Runs one wait to its end on the fixture's io_context.
template <class Wait>
void run_wait(EngineFixture& fixture, Wait wait) {
  bool ended = false;
  // Spawning just queues the wait; it runs while run_until() drives the io_context on this thread,
  // so the handler may set the local without a lock. An exception thrown in the wait arrives as
  // `error`.
  boost::asio::co_spawn(fixture.io, std::move(wait), [&](std::exception_ptr error) {
    EXPECT_FALSE(error);
    ended = true;
  });
  ASSERT_TRUE(fixture.run_until([&] { return ended; }));
}

TEST(WaitMinutes, FollowsTheWallClockWithABoundedNumberOfSleeps) {
  const struct {
    const char* label;
    std::uint64_t minutes;
    std::int64_t jump_per_sleep;
    int sleeps;
  } cases[] = {
      {"a steady clock", 3, 0, 3},
      {"a machine suspended for ten minutes", 3, 10 * kMinute.count(), 1},
      {"a clock set back a minute at each sleep", 3, -kMinute.count(), 4},
      {"a wait whose deadline saturates, the clock then at its end", std::numeric_limits<std::uint64_t>::max(),
       std::numeric_limits<std::int64_t>::max() - kStartMs - kMinute.count(), 1},
      {"no minutes", 0, 0, 0},
  };
  for (const auto& c : cases) {
    EngineFixture fixture;
    // The jump is added to each sleep's own 20 ms. With a deadline of 60 ms, jump 0 needs three
    // sleeps, jump 200 passes it after one (220 ms), and jump -20 leaves the clock standing still,
    // where a limit on the number of sleeps ends the wait after the fourth.
    fixture.clock->jump = c.jump_per_sleep;
    UpdaterContext context = fixture.context(Policy{}, version(1, 0, 0));
    // The largest minute count would overflow when turned into a time, so the deadline stops at
    // the largest int64. The jump for that case brings the clock to exactly that value after one
    // sleep: kStartMs + 20 + (max - kStartMs - 20).
    run_wait(fixture, wait_minutes(context, c.minutes));
    EXPECT_EQ(fixture.clock->sleeps.load(), c.sleeps) << c.label;
  }
}

TEST(WaitMinutesOrWake, AStoredSignalEndsTheNextWaitWhicheverArmIsTriedFirst) {
  EngineFixture fixture;
  UpdaterContext context = fixture.context(Policy{}, version(1, 0, 0));
  // The coroutine reads its captures from this lambda object and writes through the reference, so
  // the lambda and the bool must live until run_wait() returns, as they do here.
  auto wait = [&](bool& woken) -> boost::asio::awaitable<void> {
    auto both = wait_minutes_or_wake(context, 1);
    woken = co_await std::move(both);
  };
  // Two signals while nobody waits leave one: the first wait ends by the wake, the
  // second by the time. Repeated, so both random orders of the arms are met.
  for (int round = 0; round < 16; ++round) {
    fixture.wake->signal();
    fixture.wake->signal();
    bool first = false;
    run_wait(fixture, wait(first));
    EXPECT_TRUE(first) << round;
    // Starts as true so that the false written by the timed-out wait is seen. Had the two signals
    // been counted and not merged, this wait would end by the wake and leave it true.
    bool second = true;
    run_wait(fixture, wait(second));
    EXPECT_FALSE(second) << round;
  }
  // Just the second wait of each round moves the clock, by 20 ms: 16 rounds give 320 ms. A woken
  // wait cancels its sleep, which then adds nothing.
  EXPECT_EQ(fixture.clock->now_ms(), kStartMs + 16 * kMinute.count());
}

}  // namespace
}  // namespace zelto::updater::engine_tests
