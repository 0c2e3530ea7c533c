// Registering and forgetting sources, the schedule's passes and the catch-up rule.

#include <gtest/gtest.h>

#include "connectors/runner/schedule.hpp"
#include "connectors/runner/tests/runner_fakes.hpp"

namespace zelto::runner::testing {
namespace {

// A run that began a minute before `at_ms` and entered `stage` at that time. It is given no end
// here, which is what a run looks like in the store when the app stopped in the middle of it.
RunFact open_run(const std::string& id, Stage stage, std::int64_t at_ms) {
  RunFact run = RunFact::make(id, Reason::push, iso_time_from_ms(at_ms - 60'000));
  run.set_stage(stage, iso_time_from_ms(at_ms));
  return run;
}

// The account and the handle come from FakeMailbox's default account. With no cursor, no backlog
// and no earlier run there is nothing to catch up on, so the source waits for its first start.
TEST(RunnerRegistration, ANewSourceIsStoredWithItsAccountAndOwnerHandlesAndStartsNoRun) {
  RunnerFixture f;
  const auto registered = f.register_source();
  EXPECT_EQ(registered.note, std::nullopt);
  EXPECT_EQ(registered.state.credential.state, "ok");
  EXPECT_EQ(registered.state.kind, "gmail");
  EXPECT_EQ(registered.state.account, std::optional<std::string>("me@example.com"));
  EXPECT_EQ(registered.state.user_name, std::optional<std::string>("Ada"));
  EXPECT_EQ(registered.state.lookback_days, 30u);
  EXPECT_EQ(f.host->handles().at("gmail"), (std::vector<std::string>{"me@example.com"}));
  EXPECT_EQ(f.runner->runs_in_flight(), 0u);
  EXPECT_EQ(f.runner->sources_snapshot().size(), 1u);
  EXPECT_EQ(f.runner->source_ids(), (std::vector<std::string>{"gmail"}));
}

// A run stopped while storing is followed by one with the reason schedule, a run stopped while
// synthesizing by one with the reason retry.
TEST(RunnerRegistration, AStaleOpenRunIsClosedAndARunStartsWithTheMatchingReason) {
  struct Case {
    Stage stage;
    Reason expected;
  };
  for (const Case c : {Case{Stage::storing, Reason::schedule}, Case{Stage::synthesizing, Reason::retry}}) {
    SCOPED_TRACE(std::string(stage_name(c.stage)));
    RunnerFixture f;
    // The stage was entered six minutes before the clock's start, and open_run puts the start of
    // the run one minute earlier still.
    const std::int64_t since = kStartMs - 6 * 60'000;
    const RunFact stale = open_run("run-1-1", c.stage, since);
    // Saved before the registration, because taking the source on is the step that finds and
    // closes the open run.
    ASSERT_TRUE(save_source_runs(*f.store, "gmail", std::vector<RunFact>{stale}));
    f.register_source();
    const auto lines = f.lines(f.runner_log);
    ASSERT_FALSE(lines.empty());
    // The closing must be the first line logged, with the stage and the time it was entered taken
    // from the stored run.
    EXPECT_EQ(lines[0], fmt::format("warn gmail run-1-1: closed as failed — the app stopped before this run ended; it "
                                    "was {} since {}",
                                    stage_display_name(c.stage), iso_time_from_ms(since)));
    const SourceState state = f.state();
    // Newest first: index 0 is the run the registration started, index 1 the closed one. The new
    // run is already there because the fixture's register_source drains the context.
    ASSERT_EQ(state.runs.size(), 2u);
    EXPECT_EQ(state.runs[0].reason, c.expected);
    // The stale run takes no number from this runner, so the new run is its first.
    EXPECT_EQ(state.runs[0].run_id, run_id_of(1));
    EXPECT_EQ(state.runs[1].error, std::optional<std::string>(std::string(kStaleRunError)));
  }
}

// An expired sign-in and a missing permission are states of the source and logged as info. An
// unavailable source is a warning, and the one case here that also hands a note back to the
// caller.
TEST(RunnerRegistration, MailboxFailuresAreRecordedAndTheRegistrationGoesOn) {
  struct Case {
    const char* name;
    SourceError error;
    std::string credential;
    std::string line;
    std::optional<std::string> note;
  };
  const std::vector<Case> cases = {
      {"expired", SourceError::Expired{"token revoked"}, "expired", "info gmail: needs a fresh sign-in (token revoked)",
       std::nullopt},
      {"permission", SourceError::PermissionMissing{"no scope"}, "permission-missing",
       "info gmail: has no permission to read the mail (no scope)", std::nullopt},
      {"unavailable", SourceError::Unavailable{"503"}, "missing",
       "warn gmail: the source did not answer while taking it on (the source did not answer (503)); the next turn "
       "tries again",
       std::string("the source did not answer (503)")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RunnerFixture f;
    // A stale run is closed, but no run starts without a good credential.
    ASSERT_TRUE(save_source_runs(*f.store, "gmail", std::vector<RunFact>{open_run("run-1-1", Stage::reading, kStartMs - 600'000)}));
    const SourceError error = c.error;
    // Set before registering, since the check happens during the registration. The error is copied
    // into the lambda, which the mailbox keeps.
    f.mailbox->state().credential = [error] { return std::expected<void, SourceError>(std::unexpected(error)); };
    const auto registered = f.register_source();
    EXPECT_EQ(registered.state.credential.state, c.credential);
    EXPECT_EQ(registered.note, c.note);
    const auto lines = f.lines(f.runner_log);
    // One line for the credential, which comes first, and one more for the stale run that is
    // closed in the same call.
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], c.line);
    // Still a single run, now failed: the closed run got no successor. In the test above, the same
    // kind of leftover with a good credential leads to a second run.
    EXPECT_EQ(registered.state.runs.size(), 1u);
    EXPECT_EQ(registered.state.runs[0].outcome, Outcome::failed);
    EXPECT_TRUE(f.mailbox->reads().empty());
    // Read from the store as well, so that the credential is known to be saved and not just
    // returned.
    auto stored = load_source_state(*f.store, "gmail");
    EXPECT_EQ((*stored)->credential.state, c.credential);
  }
}

// The health call is used as a point in the middle of a run: the host's first answer launches the
// second registration while the run waits for the host.
TEST(RunnerRegistration, ReRegisteringDuringARunKeepsTheRunVisible) {
  RunnerFixture f;
  f.register_source();
  std::optional<Runner::Registration> again;
  auto other = std::make_shared<FakeMailbox>(f.clock);
  f.host->health_at = [&](int call) -> std::expected<HostHealth, std::string> {
    if (call == 0) {
      // Spawned and not driven with f.run(), because the hook is called from inside io.run() and a
      // nested drain would restart the context under the outer one. The captured locals outlive
      // the drain below.
      boost::asio::co_spawn(
          f.io,
          [&]() -> boost::asio::awaitable<void> {
            auto answer = co_await f.runner->register_source("gmail", other, 60, std::nullopt);
            if (answer) again = *answer;
          },
          boost::asio::detached);
    }
    // Calls 0, 1 and 2 report work in progress, so the run is still open when the registration
    // lands; from call 3 on the default answer lets it finish.
    if (call < 3) return HostHealth{"identity", std::nullopt, std::nullopt, 1, 1};
    return HostHealth{};
  };
  (void)f.runner->start_run("gmail", Reason::push, {});
  f.drain();
  ASSERT_TRUE(again.has_value());
  // The answer to the second registration must carry the open run, or a caller would take the
  // source for idle.
  ASSERT_TRUE(again->state.current.has_value());
  EXPECT_EQ(again->state.current->run_id, run_id_of(1));
  EXPECT_EQ(again->state.lookback_days, 60u);
  EXPECT_EQ(f.last_run().outcome, Outcome::ok);
  // The registration replaced the entry's state without dropping the run.
  EXPECT_EQ(f.state().lookback_days, 60u);
}

TEST(RunnerRegistration, ForgettingDuringARunCancelsItAndItWritesNothingMore) {
  RunnerFixture f;
  f.mailbox->state().recent_pages = {numbered_ids(1, 3)};
  f.register_source();
  // Two levels: the outer optional tells that the coroutine finished, the inner expected that the
  // forgetting succeeded. The check after the drain needs both.
  std::optional<std::expected<void, std::string>> forgot;
  f.host->health_at = [&](int call) -> std::expected<HostHealth, std::string> {
    if (call == 0) {
      boost::asio::co_spawn(
          f.io, [&]() -> boost::asio::awaitable<void> { forgot = co_await f.runner->forget_source_gated("gmail"); },
          boost::asio::detached);
    }
    // Busy on every call, unlike the test above, so the host gives the run no chance to finish as
    // usual before the forgetting has cancelled it.
    return HostHealth{"identity", std::nullopt, std::nullopt, 1, 1};
  };
  (void)f.runner->start_run("gmail", Reason::push, {});
  f.drain();
  ASSERT_TRUE(forgot && *forgot);
  EXPECT_TRUE(f.runner->sources_snapshot().empty());
  EXPECT_EQ(f.runner->runs_in_flight(), 0u);
  const auto lines = f.lines(f.runner_log);
  EXPECT_EQ(lines.back(), "info gmail " + run_id_of(1) + ": the source was disconnected mid-run");
  auto runs = load_source_runs(*f.store, "gmail");
  // The run stays in the store as it was when it was open, without an outcome: after the
  // disconnect no closing record is written over it.
  ASSERT_TRUE(runs && runs->size() == 1);
  EXPECT_EQ((*runs)[0].outcome, std::nullopt);
  auto stored = load_source_state(*f.store, "gmail");
  // Forgetting keeps the stored state but marks the credential missing and drops the watch. The
  // next test relies on what is kept.
  EXPECT_EQ((*stored)->credential.state, "missing");
  EXPECT_EQ((*stored)->watch, std::nullopt);
  EXPECT_TRUE(f.host->handles().empty());
  // Stopping the watch must be the last call logged, so the cancelled run asked the mailbox for
  // neither a cursor nor a new watch afterwards.
  EXPECT_EQ(f.mailbox->calls().back(), "stop_watch");
}

TEST(RunnerRegistration, ForgetThenRegisterContinuesFromTheStoredCursor) {
  RunnerFixture f;
  f.mailbox->state().recent_pages = {numbered_ids(1, 2)};
  f.register_source();
  (void)f.runner->start_run("gmail", Reason::first_build, {});
  f.drain();
  ASSERT_TRUE(f.run(f.runner->forget_source_gated("gmail")));
  auto stored = load_source_state(*f.store, "gmail");
  EXPECT_EQ((*stored)->credential.state, "missing");
  // "h-100" is the position FakeMailbox gives by default; the first run stored it and forgetting
  // leaves it in place.
  EXPECT_EQ((*stored)->cursor, std::optional<std::string>("h-100"));

  const auto registered = f.register_source();
  EXPECT_EQ(registered.state.credential.state, "ok");
  EXPECT_EQ(registered.state.cursor, std::optional<std::string>("h-100"));
  // The run history survives the forgetting too, which is how the registration can tell that the
  // last run ended just now.
  EXPECT_EQ(registered.state.runs.size(), 1u);
  // The last run ended cleanly just now: no catch-up.
  EXPECT_EQ(f.runner->runs_in_flight(), 0u);
  (void)f.runner->start_run("gmail", Reason::push, {});
  f.drain();
  const auto calls = f.mailbox->calls();
  // The pages are scripted, so the call log is what shows that the run listed changes from the
  // kept cursor and not the whole window.
  EXPECT_NE(std::find(calls.begin(), calls.end(), "list_changes h-100"), calls.end());

  // An unknown name is an error and leaves the registered sources as they were.
  EXPECT_EQ(f.run(f.runner->forget_source_gated("nope")).error(), "nope: no such source");
  EXPECT_EQ(f.runner->source_ids(), (std::vector<std::string>{"gmail"}));
}

TEST(RunnerRegistration, AnEmptyMailboxPositionIsNoCursorAndTheNextRunListsTheWindow) {
  RunnerFixture f;
  // The mailbox gives an empty position to both runs below. It must not be stored as a cursor,
  // because a later run would then ask for the changes since "".
  f.mailbox->state().cursor = std::string("");
  f.mailbox->state().recent_pages = {numbered_ids(1, 2)};
  f.register_source();
  (void)f.runner->start_run("gmail", Reason::first_build, {});
  f.drain();
  EXPECT_EQ(f.last_run().outcome, Outcome::ok);
  auto stored = load_source_state(*f.store, "gmail");
  EXPECT_EQ((*stored)->cursor, std::nullopt);

  // A cursor "" left by an earlier build counts as none too.
  SourceState blank = **stored;
  // Written straight to the store, past the runner, to put an empty cursor where the first run
  // left none.
  blank.cursor = "";
  ASSERT_TRUE(save_source_state(*f.store, blank));
  (void)f.runner->start_run("gmail", Reason::push, {});
  f.drain();
  const auto calls = f.mailbox->calls();
  // One listing of the 30-day window for each of the two runs, and no listing of changes: the
  // empty cursor sent neither run down that path.
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "list_recent 30"), 2);
  EXPECT_EQ(std::count_if(calls.begin(), calls.end(), [](const std::string& c) { return c.starts_with("list_changes"); }),
            0);
}

// Builds a state whose last run took one second and ended `ended_ago_ms` before the clock's start.
// Without that value there is no last run, and `left` is ignored.
SourceState scheduled_state(std::string credential, std::optional<std::string> cursor,
                            std::optional<std::int64_t> ended_ago_ms, std::uint64_t left) {
  SourceState state = SourceState::make("gmail");
  state.credential.state = std::move(credential);
  state.cursor = std::move(cursor);
  if (ended_ago_ms) {
    RunFact last = RunFact::make("run-1-1", Reason::push, iso_time_from_ms(kStartMs - *ended_ago_ms - 1000));
    last.ended_at = iso_time_from_ms(kStartMs - *ended_ago_ms);
    last.counts.left = left;
    state.last = last;
  }
  return state;
}

TEST(RunnerSchedule, ShouldCatchUp) {
  struct Case {
    const char* name;
    SourceState state;
    bool backlog;
    bool expected;
  };
  // The cases at 29 and 31 minutes lie on both sides of the half hour. Mail left over outweighs a
  // recent end, a backlog can stand in for a missing cursor, and an expired credential overrules
  // both.
  const std::vector<Case> cases = {
      {"29 minutes after a clean run", scheduled_state("ok", "h-1", 29 * 60'000, 0), false, false},
      {"31 minutes after a clean run", scheduled_state("ok", "h-1", 31 * 60'000, 0), false, true},
      {"a run that left mail", scheduled_state("ok", "h-1", 60'000, 3), false, true},
      {"no last run", scheduled_state("ok", "h-1", std::nullopt, 0), false, true},
      {"backlog without cursor", scheduled_state("ok", std::nullopt, 60'000, 0), true, true},
      {"neither cursor nor backlog", scheduled_state("ok", std::nullopt, std::nullopt, 0), false, false},
      {"empty cursor", scheduled_state("ok", "", std::nullopt, 0), false, false},
      {"expired with backlog", scheduled_state("expired", "h-1", std::nullopt, 0), true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RunnerFixture f;
    if (c.backlog) {
      // The backlog is stored apart from the source state, so it has to be saved under the
      // source's name; the state passed in cannot carry it.
      ASSERT_TRUE(save_source_backlog(*f.store, "gmail", std::vector<std::string>{"m1"}));
    }
    // No source is registered: the rule works on the state it is given. No one has slept, so the
    // clock still stands at kStartMs and the ages in the table are exact.
    EXPECT_EQ(should_catch_up(*f.runner, c.state), c.expected);
  }
}

TEST(RunnerSchedule, PassesStartOnlyReadyIdleSourcesWhoseTurnHasCome) {
  struct Case {
    const char* name;
    std::string credential;
    bool cursor;
    bool backlog;
    std::int64_t elapsed_ms;
    bool due;
    bool starts;
  };
  // 1,800,000 ms is exactly the interval and counts as passed; one millisecond less does not. The
  // last case has only 60,000 ms behind it and starts because of the pre-sync point.
  const std::vector<Case> cases = {
      {"interval passed", "ok", true, false, 1'800'000, false, true},
      {"interval not passed", "ok", true, false, 1'799'999, false, false},
      {"expired", "expired", true, true, 1'800'000, true, false},
      {"permission missing", "permission-missing", true, false, 1'800'000, false, false},
      {"no cursor, no backlog", "ok", false, false, 1'800'000, false, false},
      {"no cursor, backlog", "ok", false, true, 1'800'000, false, true},
      {"pre-sync point due, last run before it", "ok", true, false, 60'000, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RunnerFixture f;
    // Registered twice: this first time creates the stored state that is edited below, and the
    // second makes the runner take on the edited cursor, backlog and credential.
    f.register_source();
    auto stored = load_source_state(*f.store, "gmail");
    SourceState state = **stored;
    if (c.cursor) state.cursor = "h-1";
    ASSERT_TRUE(save_source_state(*f.store, state));
    if (c.backlog) {
      ASSERT_TRUE(save_source_backlog(*f.store, "gmail", std::vector<std::string>{"m001"}));
    }
    f.mailbox->state().credential = [cred = c.credential]() -> std::expected<void, SourceError> {
      if (cred == "expired") return std::unexpected(SourceError::Expired{"x"});
      if (cred == "permission-missing") return std::unexpected(SourceError::PermissionMissing{"x"});
      return {};
    };
    f.register_source();
    f.drain();
    // Counted after the second registration has been drained, as that may have started a catch-up
    // run of its own; the check at the end is about the pass alone.
    const std::size_t runs_before = f.state().runs.size();
    // Any run the registration started lies before the pre-sync point.
    f.clock->advance(1000);
    const std::int64_t now = f.clock->now_ms();
    const bool due = c.due;
    const std::int64_t answer = schedule_tick(*f.runner, now - c.elapsed_ms, std::chrono::milliseconds(1'800'000),
                                              [due, now](std::int64_t) { return std::pair{due, now}; });
    // The answer is the time of the last sweep to pass in next. It moves to `now` when the
    // interval has passed; a pass that was due only to the pre-sync point leaves it unchanged, so
    // the regular rhythm is not shifted.
    EXPECT_EQ(answer, c.elapsed_ms >= 1'800'000 ? now : now - c.elapsed_ms);
    f.drain();
    EXPECT_EQ(f.state().runs.size() - runs_before, c.starts ? 1u : 0u);
  }
}

TEST(RunnerSchedule, APassAfterThePreSyncPointStartsASourceOnce) {
  RunnerFixture f;
  f.mailbox->state().recent_pages = {numbered_ids(1, 1)};
  f.register_source();
  (void)f.runner->start_run("gmail", Reason::first_build, {});
  f.drain();
  f.clock->advance(120'000);
  // The clock was moved two minutes past the first run, so a point one minute back lies after that
  // run's end and before now.
  const std::int64_t point = f.clock->now_ms() - 60'000;
  auto pre_sync = [point](std::int64_t) { return std::pair{true, point}; };
  // Starting from now rules out the interval as a cause: a run started below can come from the
  // pre-sync point alone.
  std::int64_t last_sweep = f.clock->now_ms();
  last_sweep = schedule_tick(*f.runner, last_sweep, std::chrono::milliseconds(1'800'000), pre_sync);
  f.drain();
  EXPECT_EQ(f.state().runs.size(), 2u);
  EXPECT_EQ(f.state().runs[0].reason, Reason::schedule);
  (void)schedule_tick(*f.runner, last_sweep, std::chrono::milliseconds(1'800'000), pre_sync);
  f.drain();
  // The same point is still reported as due, but the last run now lies after it, so the second
  // pass starts nothing.
  EXPECT_EQ(f.state().runs.size(), 2u);
}

TEST(RunnerSchedule, TheLoopSweepsEveryIntervalOnTheVirtualClock) {
  RunnerFixture f;
  f.mailbox->state().recent_pages = {numbered_ids(1, 1)};
  f.register_source();
  (void)f.runner->start_run("gmail", Reason::first_build, {});
  f.drain();
  auto stop = std::make_shared<std::atomic<bool>>(false);
  int wakes = 0;
  // Ends the test: the loop runs until `stop` is set, and drain() returns only when the loop has
  // ended. The hook counts every sleep on the clock, those of the runs included.
  f.clock->on_sleep = [&] {
    if (++wakes >= 400) stop->store(true);
  };
  boost::asio::co_spawn(f.io,
                        schedule_loop(f.runner, std::chrono::milliseconds(1'800'000), std::chrono::milliseconds(60'000),
                                      {}, stop),
                        boost::asio::detached);
  f.drain();
  // Each run sleeps too, so the loop's wakes are fewer than 400; at least one sweep ran.
  EXPECT_GE(f.state().runs.size(), 2u);
}

}  // namespace
}  // namespace zelto::runner::testing
