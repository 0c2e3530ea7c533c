// Runs of a source over a scripted mailbox and knowledge host on a virtual clock: the
// queue and cancel, a clean paced run, throttled reads, storing failures, the follow-up
// wait, cancellation, faults and the credential failures.

#include <gtest/gtest.h>

#include <stdexcept>

#include "connectors/runner/run_stages.hpp"
#include "connectors/runner/tests/runner_fakes.hpp"

namespace zelto::runner::testing {
namespace {

std::vector<std::string> lines_containing(const std::vector<std::string>& lines, std::string_view part) {
  std::vector<std::string> out;
  for (const auto& line : lines) {
    if (line.find(part) != std::string::npos) out.push_back(line);
  }
  return out;
}

TEST(RunnerQueue, ThreeRequestsRunQueueAndFoldThenTheQueuedRunStartsWithItsReason) {
  RunnerFixture f;
  f.register_source();
  const std::vector<ProgramEntry> second_programs = {{"apollo", std::nullopt}};
  auto first = f.runner->start_run("gmail", Reason::first_build, {});
  auto second = f.runner->start_run("gmail", Reason::push, second_programs);
  auto third = f.runner->start_run("gmail", Reason::focus, {{"b", std::nullopt}, {"c", std::string("x")}});
  auto fourth = f.runner->start_run("gmail", Reason::schedule, {});
  auto same = f.runner->start_run("gmail", Reason::schedule, second_programs);
  ASSERT_TRUE(first && second && third && fourth && same);
  EXPECT_EQ(*first, run_id_of(1));
  EXPECT_EQ(*second, run_id_of(2));
  EXPECT_EQ(*third, run_id_of(2));
  EXPECT_EQ(*fourth, run_id_of(2));
  EXPECT_EQ(*same, run_id_of(2));
  EXPECT_EQ(f.lines(f.runner_log),
            (std::vector<std::string>{
                "info gmail " + run_id_of(2) + ": queued behind the run in flight",
                "info gmail " + run_id_of(2) +
                    ": a run is already queued; it carries its own programs and these ride the engine's own tracking "
                    "instead: b, c"}));
  // The sequence number is taken by every request, so the next id is 6.
  auto missing = f.runner->start_run("other", Reason::push, {});
  EXPECT_EQ(missing.error(), "other: no such source");

  f.drain();
  const SourceState state = f.state();
  ASSERT_EQ(state.runs.size(), 2u);
  EXPECT_EQ(state.runs[0].run_id, run_id_of(2));
  EXPECT_EQ(state.runs[0].reason, Reason::push);
  EXPECT_EQ(state.runs[1].run_id, run_id_of(1));
  EXPECT_EQ(state.runs[1].reason, Reason::first_build);
  EXPECT_EQ(f.runner->start_run("gmail", Reason::push, {}).value(), run_id_of(7));
  f.drain();
}

TEST(RunnerQueue, CancelDropsTheQueuedRunAndFlagsTheRunInFlight) {
  RunnerFixture f;
  f.register_source();
  EXPECT_EQ(f.runner->cancel("gmail").value(), std::nullopt);
  EXPECT_EQ(f.runner->cancel("nope").error(), "nope: no such source");
  (void)f.runner->start_run("gmail", Reason::push, {});
  (void)f.runner->start_run("gmail", Reason::focus, {});
  EXPECT_EQ(f.runner->cancel("gmail").value(), std::optional<std::string>(run_id_of(1)));
  f.drain();
  const SourceState state = f.state();
  ASSERT_EQ(state.runs.size(), 1u);
  EXPECT_EQ(state.runs[0].outcome, Outcome::cancelled);
  EXPECT_EQ(f.runner->runs_in_flight(), 0u);
  EXPECT_EQ(f.lines(f.runner_log)[1], "info gmail " + run_id_of(1) + ": asked to stop");
}

TEST(RunStages, CleanRunOfThreePagesReadsPacedBatchesAndStoresTheMailboxPosition) {
  RunnerFixture f;
  f.mailbox->state().recent_pages = pages_of(3, 15);
  f.register_source();
  (void)f.runner->start_run("gmail", Reason::first_build, {{"apollo", std::string("moon")}});
  f.drain();

  const auto reads = f.mailbox->reads();
  ASSERT_EQ(reads.size(), 3u);
  EXPECT_EQ((std::vector<std::int64_t>{reads[0].at_ms - kStartMs, reads[1].at_ms - kStartMs, reads[2].at_ms - kStartMs}),
            (std::vector<std::int64_t>{0, 4000, 6000}));
  EXPECT_EQ((std::vector<std::size_t>{reads[0].ids.size(), reads[1].ids.size(), reads[2].ids.size()}),
            (std::vector<std::size_t>{20, 20, 5}));

  const auto ingests = f.host->ingests();
  ASSERT_EQ(ingests.size(), 3u);
  EXPECT_EQ(ingests[0].programs, (std::vector<ProgramEntry>{{"apollo", std::string("moon")}}));
  EXPECT_TRUE(ingests[1].programs.empty());
  EXPECT_TRUE(ingests[2].programs.empty());
  EXPECT_EQ((std::vector<bool>{ingests[0].more_follows, ingests[1].more_follows, ingests[2].more_follows}),
            (std::vector<bool>{true, true, false}));

  const SourceState state = f.state();
  const RunFact run = f.last_run();
  EXPECT_EQ(run.outcome, Outcome::ok);
  EXPECT_EQ(run.stage, Stage::done);
  EXPECT_EQ(run.counts.listed, 45u);
  EXPECT_EQ(run.counts.read, 45u);
  EXPECT_EQ(run.counts.accepted, 45u);
  EXPECT_EQ(run.counts.left, 0u);
  EXPECT_EQ(run.head, std::optional<std::uint64_t>(53'000));
  ASSERT_TRUE(run.result.has_value());
  auto stored = load_source_state(*f.store, "gmail");
  ASSERT_TRUE(stored && *stored);
  EXPECT_EQ((*stored)->cursor, std::optional<std::string>("h-100"));
  EXPECT_EQ((*stored)->watch, std::optional<Watch>(Watch{"2025-12-13T00:00:00.000Z"}));
  EXPECT_EQ(state.cursor, std::optional<std::string>("h-100"));
  EXPECT_TRUE(f.stored_backlog().empty());
  const auto runner_lines = f.lines(f.runner_log);
  EXPECT_EQ(runner_lines.back(), "info gmail " + run_id_of(1) + ": read 45, stored 45, 0 left");
  EXPECT_EQ(lines_containing(f.lines(f.run_log), "batch of")[2],
            "info gmail " + run_id_of(1) + ": batch of 5 requested, 5 fetched, 0 set aside, 0 retried, 0 failed, 0s wait applied");
  // Every wait is cut into slices of at most 1.5 s.
  for (std::int64_t slept : f.clock->sleeps()) EXPECT_LE(slept, 1500);
}

TEST(RunStages, ThrottledIdsAreRetriedWithJitteredBackoffThenStayOnTheBacklog) {
  RunnerFixture f;
  f.mailbox->state().recent_pages = {numbered_ids(1, 20)};
  const std::vector<std::string> throttled = {"m003", "m007", "m011"};
  f.mailbox->state().reader = [&](const std::vector<std::string>& ids) {
    MailBatch batch;
    for (const auto& id : ids) {
      if (std::find(throttled.begin(), throttled.end(), id) != throttled.end()) {
        batch.failures.push_back({id, "HTTP 429 rate", true, true});
      } else {
        batch.items.push_back(mail_item(id));
      }
    }
    return std::expected<MailBatch, SourceError>(batch);
  };
  f.register_source();
  (void)f.runner->start_run("gmail", Reason::push, {});
  f.drain();

  const auto reads = f.mailbox->reads();
  ASSERT_GT(reads.size(), 3u);
  const auto fractions = RunnerFixture::jitter_fractions(reads.size());
  for (std::size_t attempt = 0; attempt + 1 < reads.size(); ++attempt) {
    const std::int64_t bound = std::min<std::int64_t>(1000LL << std::min<std::size_t>(attempt, 16), 64'000);
    const std::int64_t waited = reads[attempt + 1].at_ms - reads[attempt].at_ms;
    EXPECT_GE(waited, 0);
    EXPECT_LT(waited, bound) << "attempt " << attempt;
    EXPECT_EQ(waited, static_cast<std::int64_t>(std::llround(fractions[attempt] * static_cast<double>(bound))));
    EXPECT_EQ(reads[attempt + 1].ids, throttled);
  }
  // The last retry was decided before 180 s from the batch start, and none after it.
  EXPECT_LT(reads[reads.size() - 2].at_ms - reads.front().at_ms, 180'000);
  EXPECT_GE(reads.back().at_ms - reads.front().at_ms, 180'000);

  const auto run_lines = f.lines(f.run_log);
  const auto retries = lines_containing(run_lines, "came back throttled");
  ASSERT_EQ(retries.size(), reads.size() - 1);
  EXPECT_EQ(retries[0], fmt::format("info gmail {}: 3 ids came back throttled, try 1 again in {}s", run_id_of(1),
                                    (reads[1].at_ms - reads[0].at_ms) / 1000));
  EXPECT_TRUE(retries[1].find("try 2 again in") != std::string::npos);
  EXPECT_EQ(lines_containing(run_lines, "stay on the backlog"),
            (std::vector<std::string>{"warn gmail " + run_id_of(1) + ": 3 ids stay on the backlog for the next run"}));

  const RunFact run = f.last_run();
  EXPECT_EQ(run.outcome, Outcome::failed);
  EXPECT_EQ(run.error, std::optional<std::string>(
                           "3 mail could not be read: the source kept rate-limiting; the next run reads them"));
  EXPECT_EQ(run.counts.read, 17u);
  EXPECT_EQ(run.counts.accepted, 17u);
  EXPECT_EQ(run.counts.retries, reads.size() - 1);
  EXPECT_EQ(f.stored_backlog(), throttled);
  // The cursor does not move for a run that left mail behind.
  EXPECT_EQ(f.state().cursor, std::nullopt);
}

TEST(RunStages, AReadThatGivesUpSaysRateLimitingOnlyWhenTheSourceThrottled) {
  using Reader = std::function<std::expected<MailBatch, SourceError>(const std::vector<std::string>&)>;
  const auto each_id_fails = [](std::string reason, bool throttled) -> Reader {
    return [reason, throttled](const std::vector<std::string>& ids) {
      MailBatch batch;
      for (const auto& id : ids) batch.failures.push_back({id, reason, true, throttled});
      return std::expected<MailBatch, SourceError>(batch);
    };
  };
  const auto whole_read_fails = [](SourceError error) -> Reader {
    return [error](const std::vector<std::string>&) {
      return std::expected<MailBatch, SourceError>(std::unexpected(error));
    };
  };
  struct GiveUpCase {
    std::string name;
    Reader reader;
    std::string retry_words;
    std::string cause;
  };
  const std::vector<GiveUpCase> cases = {
      {"ids throttled", each_id_fails("HTTP 429 ", true), "came back throttled", "kept rate-limiting"},
      {"ids unanswered", each_id_fails("HTTP 503 ", false), "got no answer", "did not answer"},
      {"read throttled", whole_read_fails(SourceError::RateLimited{"rateLimitExceeded"}), "came back throttled",
       "kept rate-limiting"},
      {"read unanswered", whole_read_fails(SourceError::Unavailable{"HTTP 500 on batch messages.get"}),
       "got no answer", "did not answer"},
  };
  for (const GiveUpCase& c : cases) {
    RunnerFixture f;
    f.mailbox->state().recent_pages = {numbered_ids(1, 2)};
    f.mailbox->state().reader = c.reader;
    f.register_source();
    (void)f.runner->start_run("gmail", Reason::push, {});
    f.drain();
    const RunFact run = f.last_run();
    EXPECT_EQ(run.error, std::optional<std::string>("2 mail could not be read: the source " + c.cause +
                                                    "; the next run reads them"))
        << c.name;
    ASSERT_GT(run.counts.retries, 0u) << c.name;
    EXPECT_EQ(lines_containing(f.lines(f.run_log), "2 ids " + c.retry_words + ", try ").size(), run.counts.retries)
        << c.name;
  }
}

TEST(RunStages, AnIdCutOnEveryTryIsSetAsideOnceTheRetriesAreSpent) {
  struct CutCase {
    std::string name;
    // How the try of this number (0 first) of m002 ends: "cut", "unanswered" (an id
    // failure of its own) or "read unanswered" (the whole read fails).
    std::function<std::string(int)> try_of_m002;
    std::vector<std::string> backlog;
  };
  const std::vector<CutCase> cases = {
      {"cut every try", [](int) { return std::string("cut"); }, {}},
      {"once unanswered", [](int n) { return std::string(n == 1 ? "unanswered" : "cut"); }, {"m002"}},
      {"once the whole read unanswered", [](int n) { return std::string(n == 2 ? "read unanswered" : "cut"); },
       {"m002"}},
  };
  for (const CutCase& c : cases) {
    RunnerFixture f;
    f.mailbox->state().recent_pages = {numbered_ids(1, 3)};
    auto tries = std::make_shared<int>(0);
    f.mailbox->state().reader = [&c, tries](const std::vector<std::string>& ids)
        -> std::expected<MailBatch, SourceError> {
      MailBatch batch;
      for (const auto& id : ids) {
        if (id != "m002") {
          batch.items.push_back(mail_item(id));
          continue;
        }
        const std::string outcome = c.try_of_m002((*tries)++);
        if (outcome == "read unanswered") return std::unexpected(SourceError::Unavailable{"HTTP 500"});
        if (outcome == "cut") {
          batch.failures.push_back(
              {.id = id, .reason = "the source's answer was cut", .transient = true, .throttled = false, .cut = true});
        } else {
          batch.failures.push_back({id, "HTTP 503 ", true});
        }
      }
      return batch;
    };
    f.register_source();
    (void)f.runner->start_run("gmail", Reason::push, {});
    f.drain();
    const RunFact run = f.last_run();
    ASSERT_GT(run.counts.retries, 2u) << c.name;
    EXPECT_EQ(f.stored_backlog(), c.backlog) << c.name;
    const std::vector<std::string> skipped = lines_containing(f.lines(f.run_log), "skipped");
    if (c.backlog.empty()) {
      EXPECT_EQ(run.outcome, Outcome::ok) << c.name;
      EXPECT_EQ(run.counts.skipped, 1u) << c.name;
      EXPECT_EQ(skipped, std::vector<std::string>{"warn gmail " + run_id_of(1) +
                                                  ": m002 skipped: the source's answer was cut"})
          << c.name;
      EXPECT_EQ(f.state().cursor, std::optional<std::string>("h-100")) << c.name;
    } else {
      EXPECT_EQ(run.outcome, Outcome::failed) << c.name;
      EXPECT_EQ(run.counts.skipped, 0u) << c.name;
      EXPECT_TRUE(skipped.empty()) << c.name;
      EXPECT_EQ(f.state().cursor, std::nullopt) << c.name;
    }
  }
}

TEST(RunStages, ARetriedBatchResetsThePaceToEightSeconds) {
  RunnerFixture f;
  f.mailbox->state().recent_pages = {numbered_ids(1, 30)};
  auto tries = std::make_shared<int>(0);
  f.mailbox->state().reader = [tries](const std::vector<std::string>& ids) {
    MailBatch batch;
    for (const auto& id : ids) {
      if (id == "m002" && (*tries)++ == 0) {
        batch.failures.push_back({id, "HTTP 429 rate", true});
      } else {
        batch.items.push_back(mail_item(id));
      }
    }
    return std::expected<MailBatch, SourceError>(batch);
  };
  f.register_source();
  (void)f.runner->start_run("gmail", Reason::push, {});
  f.drain();
  const auto reads = f.mailbox->reads();
  ASSERT_EQ(reads.size(), 3u);
  EXPECT_EQ(reads[2].at_ms - reads[0].at_ms, 8000);
  EXPECT_EQ(f.last_run().counts.read, 30u);
  EXPECT_EQ(f.last_run().outcome, Outcome::ok);
}

TEST(RunStages, SkippedIdsAreSetAsideAndCounted) {
  RunnerFixture f;
  f.mailbox->state().recent_pages = {numbered_ids(1, 4)};
  f.mailbox->state().reader = [](const std::vector<std::string>& ids) {
    MailBatch batch;
    for (const auto& id : ids) {
      if (id == "m002") {
        batch.failures.push_back({id, "HTTP 404 gone", false});
      } else {
        batch.items.push_back(mail_item(id));
      }
    }
    return std::expected<MailBatch, SourceError>(batch);
  };
  f.register_source();
  (void)f.runner->start_run("gmail", Reason::push, {});
  f.drain();
  const auto run_lines = f.lines(f.run_log);
  EXPECT_EQ(lines_containing(run_lines, "skipped"),
            (std::vector<std::string>{"warn gmail " + run_id_of(1) + ": m002 skipped: HTTP 404 gone"}));
  EXPECT_EQ(lines_containing(run_lines, "batch of")[0],
            "info gmail " + run_id_of(1) +
                ": batch of 4 requested, 3 fetched, 1 set aside, 0 retried, 0 failed, 0s wait applied");
  EXPECT_EQ(f.last_run().counts.skipped, 1u);
  EXPECT_EQ(f.last_run().outcome, Outcome::ok);
}

TEST(RunStages, NotReadyIsRetriedForTwoMinutesThenTheBatchGoesBackToTheFront) {
  RunnerFixture f;
  f.mailbox->state().recent_pages = {numbered_ids(1, 25)};
  f.host->ingest_script = {std::unexpected(HostError::not_ready("x"))};
  f.register_source();
  (void)f.runner->start_run("gmail", Reason::push, {});
  f.drain();

  const auto ingests = f.host->ingests();
  ASSERT_GT(ingests.size(), 2u);
  EXPECT_LT(ingests[ingests.size() - 2].at_ms - ingests.front().at_ms, 120'000);
  EXPECT_GE(ingests.back().at_ms - ingests.front().at_ms, 120'000);
  const auto retries = lines_containing(f.lines(f.run_log), "the engine did not answer (");
  ASSERT_EQ(retries.size(), ingests.size() - 1);
  EXPECT_EQ(retries[0], fmt::format("warn gmail {}: the engine did not answer (it is not ready (x)); try 1 again in {}s",
                                    run_id_of(1), (ingests[1].at_ms - ingests[0].at_ms) / 1000));
  const RunFact run = f.last_run();
  EXPECT_EQ(run.outcome, Outcome::failed);
  EXPECT_EQ(run.error, std::optional<std::string>("engine: it is not ready (x)"));
  EXPECT_EQ(f.stored_backlog(), numbered_ids(1, 25));
  EXPECT_EQ(run.counts.left, 25u);
}

TEST(RunStages, ARefusedBatchFailsAtOnceAndGoesBackToTheFront) {
  RunnerFixture f;
  f.mailbox->state().recent_pages = {numbered_ids(1, 25)};
  f.host->ingest_script = {std::unexpected(HostError::refused("x"))};
  f.register_source();
  (void)f.runner->start_run("gmail", Reason::push, {});
  f.drain();
  EXPECT_EQ(f.host->ingests().size(), 1u);
  EXPECT_EQ(f.last_run().error, std::optional<std::string>("engine: the batch was refused (x)"));
  EXPECT_EQ(f.stored_backlog(), numbered_ids(1, 25));
  EXPECT_EQ(f.lines(f.runner_log).back(),
            "warn gmail " + run_id_of(1) + ": the run stopped — engine: the batch was refused (x)");
}

TEST(RunStages, FollowUpWaitEndsOnlyOnIdleWithNothingQueuedAndNeverLetsCountsFall) {
  RunnerFixture f;
  f.register_source();
  std::vector<Counts> seen;
  const std::vector<HostHealth> script = {
      {"identity", std::nullopt, std::nullopt, 10, 1}, {"identity", std::nullopt, std::nullopt, 5, 1},
      {"identity", std::nullopt, std::nullopt, 12, 1}, {"idle", std::nullopt, std::nullopt, 0, 1},
      {"Idle", std::nullopt, std::nullopt, 0, 0},      {"idle", std::nullopt, std::nullopt, 0, 0}};
  f.host->health_at = [&](int call) -> std::expected<HostHealth, std::string> {
    if (auto current = f.runner->source_state("gmail"); current && current->current) seen.push_back(current->current->counts);
    return script[std::min<std::size_t>(call, script.size() - 1)];
  };
  (void)f.runner->start_run("gmail", Reason::push, {});
  f.drain();
  EXPECT_EQ(f.host->health_calls(), 6);
  for (std::size_t i = 1; i < seen.size(); ++i) {
    EXPECT_GE(seen[i].ai_read, seen[i - 1].ai_read);
    EXPECT_GE(seen[i].ai_to_read, seen[i - 1].ai_to_read);
  }
  EXPECT_EQ(f.last_run().counts.ai_to_read, 17u);
  EXPECT_EQ(f.last_run().counts.ai_read, 17u);
  EXPECT_EQ(f.last_run().outcome, Outcome::ok);
}

TEST(RunStages, TenMinutesWithoutProgressNudgesTheEngine) {
  RunnerFixture f;
  f.register_source();
  f.host->health_at = [](int call) -> std::expected<HostHealth, std::string> {
    if (call < 450) return HostHealth{"identity", std::nullopt, std::nullopt, 4, 1};
    return HostHealth{};
  };
  (void)f.runner->start_run("gmail", Reason::push, {});
  f.drain();
  const auto nudges = lines_containing(f.lines(f.run_log), "the AI read nothing");
  ASSERT_EQ(nudges.size(), 1u);
  EXPECT_EQ(nudges[0], "warn gmail " + run_id_of(1) +
                           ": the AI read nothing for 10 minutes; asking the engine to pick it back up (try 1)");
  // The first health answer is progress (a new phase); 400 polls 1.5 s apart later the
  // nudge is due.
  EXPECT_EQ(f.host->synthesized(), (std::vector<std::string>{"gmail after 401 health"}));
  for (std::int64_t slept : f.clock->sleeps()) EXPECT_LE(slept, 1500);
}

TEST(RunStages, ARetryRunThatStoresNothingAsksForThePassFirst) {
  RunnerFixture f;
  f.register_source();
  (void)f.runner->start_run("gmail", Reason::retry, {});
  f.drain();
  EXPECT_EQ(lines_containing(f.lines(f.run_log), "a retry with nothing new"),
            (std::vector<std::string>{"info gmail " + run_id_of(1) +
                                      ": a retry with nothing new to store; asking the engine to run its pass again"}));
  EXPECT_EQ(f.host->synthesized(), (std::vector<std::string>{"gmail after 0 health"}));

  RunnerFixture g;
  g.mailbox->state().recent_pages = {numbered_ids(1, 2)};
  g.register_source();
  (void)g.runner->start_run("gmail", Reason::retry, {});
  g.drain();
  EXPECT_TRUE(g.host->synthesized().empty());
}

struct ModelFailureCase {
  const char* name;
  std::size_t mails;
  bool failure;
  std::uint64_t identities;
  bool view_fails;
  std::optional<std::string> error;
};

TEST(RunStages, EveryModelCallFailedClosesFailedOnlyWhenNothingWasBuilt) {
  const std::vector<ModelFailureCase> cases = {
      {"failure, stored, nothing built", 3, true, 0, false, std::string("model down")},
      {"failure, stored, identities built", 3, true, 2, false, std::nullopt},
      {"failure, nothing stored", 0, true, 0, false, std::nullopt},
      {"no failure", 3, false, 0, false, std::nullopt},
      {"failure, stored, no result", 3, true, 2, true, std::string("model down")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RunnerFixture f;
    if (c.mails > 0) f.mailbox->state().recent_pages = {numbered_ids(1, c.mails)};
    const bool failure = c.failure;
    f.host->health_at = [failure](int) -> std::expected<HostHealth, std::string> {
      HostHealth health;
      if (failure) {
        health.failure_phase = "identity";
        health.failure = "model down";
      }
      return health;
    };
    HostView view;
    view.identity_count = c.identities;
    f.host->view_answer = view;
    if (c.view_fails) f.host->view_answer = std::unexpected(std::string("the engine is stopped"));
    f.register_source();
    (void)f.runner->start_run("gmail", Reason::push, {});
    f.drain();
    const RunFact run = f.last_run();
    EXPECT_EQ(run.error, c.error);
    EXPECT_EQ(run.outcome, c.error ? Outcome::failed : Outcome::ok);
    const auto failed_lines = lines_containing(f.lines(f.run_log), "every model call failed");
    if (c.error) {
      EXPECT_EQ(failed_lines, (std::vector<std::string>{
                                  "warn gmail " + run_id_of(1) + ": every model call failed: model down",
                                  "error gmail " + run_id_of(1) + ": every model call failed"}));
    } else {
      EXPECT_TRUE(failed_lines.empty());
    }
    if (c.view_fails) {
      EXPECT_EQ(lines_containing(f.lines(f.run_log), "no construction result"),
                (std::vector<std::string>{"warn gmail " + run_id_of(1) +
                                          ": no construction result: the engine is stopped"}));
    }
  }
}

struct CredentialCase {
  const char* name;
  SourceError error;
  std::string run_error;
  std::string credential;
  std::optional<std::string> line;
};

TEST(RunStages, MailboxFailuresInTheCredentialStageAreRecorded) {
  const std::vector<CredentialCase> cases = {
      {"expired", SourceError::Expired{"token revoked"}, "sign in again", "expired",
       ": the source refused the credential (token revoked)"},
      {"permission", SourceError::PermissionMissing{"no scope"}, "give permission to read the mail",
       "permission-missing", ": the source refused the credential (no scope)"},
      {"unavailable", SourceError::Unavailable{"503"}, "the source did not answer (503)", "ok", std::nullopt},
      {"cursor", SourceError::CursorExpired{}, "the source cursor expired", "ok", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RunnerFixture f;
    f.register_source();
    const SourceError error = c.error;
    f.mailbox->state().credential = [error] { return std::expected<void, SourceError>(std::unexpected(error)); };
    (void)f.runner->start_run("gmail", Reason::push, {});
    f.drain();
    EXPECT_EQ(f.last_run().error, std::optional<std::string>(c.run_error));
    EXPECT_EQ(f.last_run().outcome, Outcome::failed);
    auto stored = load_source_state(*f.store, "gmail");
    ASSERT_TRUE(stored && *stored);
    EXPECT_EQ((*stored)->credential.state, c.credential);
    const auto refused = lines_containing(f.lines(f.run_log), "the source refused");
    if (c.line) {
      EXPECT_EQ(refused, (std::vector<std::string>{"warn gmail " + run_id_of(1) + *c.line}));
    } else {
      EXPECT_TRUE(refused.empty());
    }
  }
}

TEST(RunStages, PermissionMissingInTheReadStage) {
  RunnerFixture f;
  f.mailbox->state().recent_pages = {numbered_ids(1, 3)};
  f.mailbox->state().reader = [](const std::vector<std::string>&) {
    return std::expected<MailBatch, SourceError>(std::unexpected(SourceError::PermissionMissing{"scope"}));
  };
  f.register_source();
  (void)f.runner->start_run("gmail", Reason::push, {});
  f.drain();
  EXPECT_EQ(f.last_run().error, std::optional<std::string>("give permission to read the mail"));
  EXPECT_EQ(f.state().credential.state, "permission-missing");
  EXPECT_EQ(lines_containing(f.lines(f.run_log), "refused"),
            (std::vector<std::string>{"warn gmail " + run_id_of(1) + ": the source refused the read (scope)"}));
}

TEST(RunStages, ACursorExpiredListingRestartsOnceFromTheWindow) {
  RunnerFixture f;
  f.register_source();
  auto state = load_source_state(*f.store, "gmail");
  SourceState with_cursor = **state;
  with_cursor.cursor = "h-7";
  ASSERT_TRUE(save_source_state(*f.store, with_cursor));
  f.mailbox->state().change_pages = {numbered_ids(1, 2), std::unexpected(SourceError::CursorExpired{})};
  f.mailbox->state().recent_pages = {numbered_ids(2, 3)};
  (void)f.runner->start_run("gmail", Reason::push, {});
  f.drain();
  EXPECT_EQ(f.last_run().counts.listed, 4u);
  EXPECT_EQ(f.last_run().outcome, Outcome::ok);
  EXPECT_EQ(lines_containing(f.lines(f.run_log), "forgot our place"),
            (std::vector<std::string>{"info gmail " + run_id_of(1) +
                                      ": the source forgot our place; reading the last 30 days instead"}));

  f.mailbox->state().recent_pages = {std::unexpected(SourceError::CursorExpired{})};
  (void)f.runner->start_run("gmail", Reason::push, {});
  f.drain();
  EXPECT_EQ(f.last_run().error, std::optional<std::string>("the source cursor expired"));
}

TEST(RunStages, CancelAfterAReadPutsTheWholeBatchBackAndEndsCancelled) {
  RunnerFixture f;
  f.mailbox->state().recent_pages = {numbered_ids(1, 25)};
  f.register_source();
  f.mailbox->state().on_read = [&] { (void)f.runner->cancel("gmail"); };
  (void)f.runner->start_run("gmail", Reason::push, {});
  f.drain();
  EXPECT_EQ(f.last_run().outcome, Outcome::cancelled);
  EXPECT_EQ(f.last_run().error, std::nullopt);
  EXPECT_EQ(f.stored_backlog(), numbered_ids(1, 25));
  EXPECT_TRUE(f.host->ingests().empty());
  // The head was known, so the cancelled run still carries its summary.
  EXPECT_TRUE(f.last_run().result.has_value());
}

TEST(RunStages, ACancelledRunWithoutHeadOrStoredMailEndsWithoutSummary) {
  RunnerFixture f;
  f.mailbox->state().recent_pages = {numbered_ids(1, 25)};
  f.mailbox->state().cursor = std::string("");
  f.register_source();
  f.mailbox->state().on_read = [&] { (void)f.runner->cancel("gmail"); };
  (void)f.runner->start_run("gmail", Reason::push, {});
  f.drain();
  EXPECT_EQ(f.last_run().outcome, Outcome::cancelled);
  EXPECT_FALSE(f.last_run().result.has_value());
}

TEST(RunStages, ACancelDuringAPacingWaitLandsWithinOneSlice) {
  RunnerFixture f;
  f.mailbox->state().recent_pages = {numbered_ids(1, 45)};
  f.register_source();
  f.host->health_at = [](int) { return std::expected<HostHealth, std::string>(HostHealth{}); };
  auto cancel_at = std::make_shared<std::int64_t>(0);
  // Cancelled while the second batch waits its 4 s pace, after its first slice.
  f.clock->on_sleep = [&, cancel_at] {
    if (f.mailbox->reads().size() == 1 && *cancel_at == 0) {
      *cancel_at = f.clock->now_ms();
      (void)f.runner->cancel("gmail");
    }
  };
  (void)f.runner->start_run("gmail", Reason::push, {});
  f.drain();
  EXPECT_EQ(f.mailbox->reads().size(), 1u);
  EXPECT_EQ(f.last_run().outcome, Outcome::cancelled);
  const std::int64_t ended = f.clock->now_ms();
  EXPECT_LE(ended - *cancel_at, 1500);
  EXPECT_EQ(f.stored_backlog(), numbered_ids(21, 25));
}

TEST(RunnerFaults, AFaultInTheRunTaskEndsItFailedWithTheBacklogCount) {
  struct Case {
    const char* name;
    std::function<void()> thrower;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"text", [] { throw std::runtime_error("boom"); }, "boom"},
      {"no text", [] { throw 42; }, "the fault carried no message"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RunnerFixture f;
    f.register_source();
    ASSERT_TRUE(save_source_backlog(*f.store, "gmail", std::vector<std::string>(numbered_ids(1, 7))));
    auto thrower = c.thrower;
    f.mailbox->state().credential = [thrower]() -> std::expected<void, SourceError> {
      thrower();
      return {};
    };
    (void)f.runner->start_run("gmail", Reason::push, {});
    f.drain();
    const RunFact run = f.last_run();
    EXPECT_EQ(run.outcome, Outcome::failed);
    EXPECT_EQ(run.stage, Stage::done);
    EXPECT_EQ(run.counts.left, 7u);
    EXPECT_EQ(run.error, std::optional<std::string>("the sync stopped on an internal fault: " + c.message +
                                                    ". 7 mail stay on the backlog and the next run reads them."));
    EXPECT_EQ(f.state().runs.size(), 1u);
    EXPECT_EQ(f.runner->runs_in_flight(), 0u);
    const auto lines = f.lines(f.runner_log);
    EXPECT_NE(std::find(lines.begin(), lines.end(),
                        "warn gmail " + run_id_of(1) + ": the run stopped on an internal fault: " + c.message),
              lines.end());
    EXPECT_NE(std::find(lines.begin(), lines.end(), "error gmail " + run_id_of(1) + ": the run stopped on an internal fault"),
              lines.end());
  }
}

TEST(RunnerPublish, RatesAndSavingOfProgressReports) {
  EXPECT_EQ(rate_of_samples({{0, 0, 0}, {30'000, 15, 3}}), (Rate{30.0, 6.0}));
  EXPECT_EQ(rate_of_samples({{0, 0, 0}}), (Rate{0, 0}));
  EXPECT_EQ(rate_of_samples({{0, 0, 0}, {7'000, 1, 0}}), (Rate{8.6, 0}));
  EXPECT_EQ(rate_of_samples({{0, 0, 0}, {24'000, 1, 0}}), (Rate{2.5, 0}));  // 2.5 exactly stays
  EXPECT_EQ(rate_of_samples({{0, 10, 0}, {60'000, 4, 0}}), (Rate{0, 0}));

  RunnerFixture f;
  f.register_source();
  const std::string run_id = f.runner->start_run("gmail", Reason::push, {}).value();
  // Driven on a second context, so the run task itself never starts.
  boost::asio::io_context other;
  auto publish = [&](RunFact& run) {
    boost::asio::co_spawn(other, f.runner->publish_source("gmail", &run), boost::asio::detached);
    other.run();
    other.restart();
  };
  RunFact run = RunFact::make(run_id, Reason::push, iso_time_from_ms(f.clock->now_ms()));
  publish(run);
  f.clock->advance(30'000);
  run.counts.read = 15;
  run.progress_at = iso_time_from_ms(f.clock->now_ms());
  publish(run);
  EXPECT_EQ(run.rate.read_per_min, 30.0);
  const std::string first_saved = run.progress_at;
  f.clock->advance(500);
  run.progress_at = iso_time_from_ms(f.clock->now_ms());
  publish(run);
  EXPECT_EQ(f.runner->sources_snapshot()[0].current->progress_at, run.progress_at);
  auto stored = load_source_runs(*f.store, "gmail");
  ASSERT_TRUE(stored && stored->size() == 1);
  EXPECT_EQ((*stored)[0].progress_at, first_saved);
  // The window keeps the sample exactly a minute old.
  f.clock->advance(29'500);
  run.counts.read = 30;
  run.progress_at = iso_time_from_ms(f.clock->now_ms());
  publish(run);
  EXPECT_EQ(run.rate.read_per_min, 30.0);
  f.clock->advance(1);
  publish(run);
  EXPECT_EQ(run.rate.read_per_min, 30.0);  // now from 30,000 ms (15) to 60,001 ms (30)
  f.drain();
}

}  // namespace
}  // namespace zelto::runner::testing
