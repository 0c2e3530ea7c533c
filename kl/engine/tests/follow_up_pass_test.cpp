// The follow-up pass over a real engine and ledger, with fake phase bodies: which
// phases run, what the status and the log show, and what a stop or a failure leaves
// owed in the door.

#include <gtest/gtest.h>

#include <any>
#include <deque>
#include <stdexcept>
#include <memory>
#include <string>
#include <vector>

#include "kl/core/tests/support/log_capture.hpp"
#include "kl/d2/follow_up/follow_up_pass.hpp"
#include "kl/engine/tests/support/follow_up_engine.hpp"
#include "kl/js/regex.hpp"
#include "kl/js/utf16.hpp"

namespace ovik_kl::d2 {
namespace {

using testing::FollowUpEngine;
using testing::run_to_end;

// Runs whole follow-up passes to their end and checks what they leave behind. Most tests follow
// one path: open an engine with its door and status, make work owed (ingested mail, a queued
// backfill or a requested rewrite), replace the phase bodies that matter to the case, run the
// pass, then compare the recorded calls, the door's state and status, and often the captured log.
// The fakes share one list of calls, so its order is the order in which the phases ran. What is
// owed has to be set up before the pass starts, because a pass with nothing owed is not taken at
// all. Two tests run a second pass on the same door, to show that the retry settles what the first
// one left.
constexpr std::string_view kTarget = "ovik_kl::d2::ingest_door";

using Calls = std::shared_ptr<std::vector<std::string>>;

// The answer is taken by value so that it lives in the coroutine's frame. The awaitable starts
// only when it is awaited, after the lambda that made it has returned, so a reference to the
// lambda's temporary would dangle by then.
boost::asio::awaitable<std::expected<ReadOutcome, std::string>> answer_read(
    std::expected<ReadOutcome, std::string> answer) {
  co_return answer;
}

// The stop is awaited to its end before the read answers, and the read then answers with success.
// The pass therefore has to notice the stop by itself, since no error tells it. The shared pointer
// held in the frame keeps the engine alive across the suspension.
boost::asio::awaitable<std::expected<ReadOutcome, std::string>> stop_engine_then_read(
    std::shared_ptr<engine::Engine> engine) {
  co_await engine->stop();
  co_return ReadOutcome{};
}

boost::asio::awaitable<std::expected<std::any, std::string>> answer_backfill(
    std::expected<std::any, std::string> answer) {
  co_return answer;
}

// Failed model calls travel as a count inside a normal result, not as an error, which is why a
// refresh with failures can still let the pass succeed.
boost::asio::awaitable<SubjectArticleRender> answer_render(std::uint64_t failed_calls) {
  co_return SubjectArticleRender{std::any{}, failed_calls};
}

/// Every phase body a recorder: each call leaves its name in `calls`. The read and the
/// backfill run succeed; the article refresh renders nothing.
std::shared_ptr<FollowUpOperations> recording_operations(const Calls& calls) {
  // Each call builds a new object, so a test can overwrite single bodies without touching another
  // test. The lambdas hold `calls` by shared pointer, so the list lives as long as the last of
  // them.
  auto operations = std::make_shared<FollowUpOperations>();
  operations->start_read = [calls](std::shared_ptr<engine::EngineLock>, ai::WorkerConfig, ReadProgress) {
    calls->push_back("read");
    return answer_read(ReadOutcome{});
  };
  operations->ground_map_pass = [calls](core::KlRuntime&) -> std::expected<void, std::string> {
    calls->push_back("map");
    return {};
  };
  operations->retire_term_links = [calls](core::KlRuntime&, std::string_view, ProjectLinkIndex&)
      -> std::expected<std::uint64_t, std::string> {
    calls->push_back("term sweep");
    return 2;
  };
  operations->write_name_match_facts = [calls](core::KlRuntime&, std::string_view, ProjectLinkIndex&)
      -> std::expected<NameSweepCounts, std::string> {
    calls->push_back("name sweep");
    // The sweep counts differ from one another (2 links, then 1, 3, 4 and 5, then 6 for the thread
    // fold), so two swapped numbers in the log line would show: "over 1 programs linked 3 facts (4
    // candidates, 5 pairs)".
    return NameSweepCounts{1, 3, 4, 5};
  };
  operations->write_link_facts = [calls](core::KlRuntime&, std::string_view, ProjectLinkIndex&)
      -> std::expected<std::uint64_t, std::string> {
    calls->push_back("thread fold");
    return 6;
  };
  operations->backfill.backfill_run = [calls](BackfillRunCall call) {
    // The slug is part of the recorded name, so the list also shows which request ran and in what
    // order.
    calls->push_back("backfill " + call.request.slug);
    return answer_backfill(std::any{});
  };
  operations->record_fold = [calls](core::KlRuntime&, std::string_view) -> std::expected<void, std::string> {
    calls->push_back("records");
    return {};
  };
  operations->articles.follow_up_inputs_task = [calls](core::KlRuntime&) -> std::expected<std::any, std::string> {
    calls->push_back("article inputs");
    return std::any{};
  };
  // Rendering leaves no entry in `calls`. What the list shows of the article phase is its "article
  // inputs" step.
  operations->articles.subject_article_task = [](ai::WorkerConfig, std::shared_ptr<ai::RuntimeHost>, std::size_t,
                                                 std::string, std::shared_ptr<const std::any>) {
    return answer_render(0);
  };
  return operations;
}

// The result says whether a pass was taken, not whether it went well: passes that end in a failed
// read, a fault or an engine stop are all expected to return true here.
bool run_pass(FollowUpEngine& opened, std::shared_ptr<const FollowUpOperations> operations) {
  return run_to_end(run_ingest_follow_ups(opened.engine, opened.door, PhaseSwitches{}, std::move(operations)));
}

/// The pass's closing step line, from the captured log.
std::string step_line(ovik_kl::testing::LogCapture& capture) {
  for (const auto& line : capture.lines()) {
    // The first matching line wins. Without a match the result is empty, so a check that looks for
    // a step in it fails instead of passing unnoticed.
    if (line.text.starts_with("d2 follow-up d2-pass-")) return line.text;
  }
  return {};
}

std::vector<std::string> warnings(ovik_kl::testing::LogCapture& capture) {
  std::vector<std::string> texts;
  for (const auto& line : capture.lines()) {
    if (line.level == spdlog::level::warn) texts.push_back(line.text);
  }
  return texts;
}

TEST(FollowUpPass, NothingOwedTakesNoPassAndChangesNothing) {
  FollowUpEngine opened;
  Calls calls = std::make_shared<std::vector<std::string>>();
  // The whole status is kept and compared afterwards, so a changed phase or a newly recorded
  // failure would both show up.
  const FollowUpStatus before = opened.door->door_status();
  EXPECT_FALSE(run_pass(opened, recording_operations(calls)));
  EXPECT_TRUE(calls->empty());
  EXPECT_EQ(opened.door->door_status(), before);
  EXPECT_EQ(opened.door->state().passes_ahead, 0u);
}

TEST(FollowUpPass, KeylessEngineRunsEveryPhaseButTheModelOnes) {
  struct Case {
    bool backfill_waits;
    std::string steps;
    std::vector<std::string> calls;
  };
  // The identity and articles steps are timed even without a model, though neither "read" nor
  // "article inputs" is called. The backfill step differs: it appears in the line only when a
  // request is waiting.
  const std::vector<Case> cases = {
      {false, "identity map links records articles",
       {"map", "term sweep", "name sweep", "thread fold", "records"}},
      {true, "identity map links backfill records articles",
       {"map", "term sweep", "name sweep", "thread fold", "backfill alpha", "records"}},
  };
  // The pass id is "d2-pass-" and a random (version 4) UUID in lower case, hence the fixed 4 and
  // the [89ab] group. After it come the steps, each with seconds to one decimal, and a total that
  // must stand last.
  const js::Regex line_shape(
      "^d2 follow-up d2-pass-[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}: "
      "(identity|map|links|backfill|records|articles) [0-9]+\\.[0-9]s( [a-z]+ [0-9]+\\.[0-9]s)* total [0-9]+\\.[0-9]s$");
  for (const Case& test : cases) {
    SCOPED_TRACE(test.steps);
    FollowUpEngine opened;
    opened.ingest_one_mail();
    opened.engine->set_model(nullptr);
    if (test.backfill_waits) opened.door->door_queue_backfill("alpha", BackfillTrigger::TrackProject, std::nullopt);
    // A pass for new mail starts with a clean failure record.
    opened.status->record_failure(FollowUpPhase::map, "Error: an earlier pass failed");
    Calls calls = std::make_shared<std::vector<std::string>>();
    ovik_kl::testing::LogCapture capture(kTarget);

    EXPECT_TRUE(run_pass(opened, recording_operations(calls)));

    EXPECT_EQ(*calls, test.calls);
    const std::string line = step_line(capture);
    EXPECT_TRUE(line_shape.is_match(line)) << line;
    const auto colon = line.find(": ");
    std::string names;
    const js::Regex timing(" [0-9]+\\.[0-9]s");
    // Timings vary from run to run, so they are cut out before the names are compared: "identity
    // 0.0s map 0.1s total 0.1s" becomes "identity map total". The offset of 2 skips the colon and
    // the space after the pass id.
    names = timing.replace_all(line.substr(colon + 2), "");
    EXPECT_EQ(names, test.steps + " total");
    const FollowUpStatus status = opened.door->door_status();
    EXPECT_FALSE(status.failure.has_value());
    EXPECT_EQ(status.phase, FollowUpPhase::idle);
    EXPECT_FALSE(opened.door->state().running);
    bool links_line = false;
    for (const auto& logged : capture.lines()) {
      if (logged.text.ends_with(
              ": term sweep retired 2 links; name sweep over 1 programs linked 3 facts (4 candidates, 5 pairs); "
              "thread fold wrote 6")) {
        links_line = true;
      }
    }
    EXPECT_TRUE(links_line);
  }
}

TEST(FollowUpPass, AFailingReadIsChargedToIdentityAndEndsThePass) {
  FollowUpEngine opened;
  opened.ingest_one_mail();
  Calls calls = std::make_shared<std::vector<std::string>>();
  auto operations = recording_operations(calls);
  // "Error: " and 292 units of text, then a surrogate pair: the cut at 300 units splits it.
  const std::string message = "FslLog: /x: " + std::string(280, 'a') + "\xF0\x9F\x98\x80 tail";
  // This body leaves no "read" in `calls`, so the list stays empty unless a later phase runs.
  operations->start_read = [message](std::shared_ptr<engine::EngineLock>, ai::WorkerConfig, ReadProgress) {
    return answer_read(std::unexpected(message));
  };
  ovik_kl::testing::LogCapture capture(kTarget);

  EXPECT_TRUE(run_pass(opened, operations));

  EXPECT_TRUE(calls->empty()) << "a phase after identity ran";
  const FollowUpStatus status = opened.door->door_status();
  ASSERT_TRUE(status.failure.has_value());
  EXPECT_EQ(status.failure->phase, FollowUpPhase::identity);
  // "Error: " is 7 units, "FslLog: /x: " is 12 and the letters are 280, together 299. Unit 300 is
  // then the first half of the surrogate pair, and a lone half is written out as U+FFFD, the three
  // bytes at the end. The text up to there is ASCII, so byte 292 is also unit 292.
  const std::string expected = "Error: " + message.substr(0, 292) + "\xEF\xBF\xBD";
  EXPECT_EQ(status.failure->message, expected);
  // The log carries a shorter cut than the status does: 200 units against 300.
  EXPECT_EQ(warnings(capture),
            std::vector<std::string>{"d2 ingest follow-up failed (its work stays pending; retried on the next ingest): " +
                                     js::utf16_slice(expected, 0, 200)});
  // A failed pass still writes its step line with a total.
  EXPECT_TRUE(step_line(capture).find(": total ") != std::string::npos) << step_line(capture);
}

TEST(FollowUpPass, AFaultInAPhaseBecomesTheInternalFaultTextAndClosesThePass) {
  FollowUpEngine opened;
  opened.ingest_one_mail();
  Calls calls = std::make_shared<std::vector<std::string>>();
  auto operations = recording_operations(calls);
  operations->ground_map_pass = [](core::KlRuntime&) -> std::expected<void, std::string> {
    // Thrown, not returned as an error: the pass has to catch it, charge it to the phase under way
    // and use the internal fault wording instead of the "Error: " prefix that a returned error
    // gets.
    throw std::out_of_range("index out of range");
  };

  EXPECT_TRUE(run_pass(opened, operations));

  // The read came before the fault and is recorded. The sweeps, the record fold and the article
  // inputs after it must not run.
  EXPECT_EQ(*calls, std::vector<std::string>{"read"});
  const FollowUpStatus status = opened.door->door_status();
  ASSERT_TRUE(status.failure.has_value());
  EXPECT_EQ(status.failure->phase, FollowUpPhase::map);
  EXPECT_EQ(status.failure->message,
            "the pass stopped on an internal fault: index out of range. Its work stays pending and the next ingest or "
            "restart runs it again.");
  EXPECT_FALSE(opened.door->state().running);
  EXPECT_EQ(opened.door->state().passes_ahead, 0u);
  // The engine lock was released by the fault: the engine still answers.
  EXPECT_TRUE(opened.engine->stats().has_value());
}

TEST(FollowUpPass, FailedArticleCallsAreRecordedAndThePassSucceeds) {
  FollowUpEngine opened;
  opened.ingest_one_mail();
  Calls calls = std::make_shared<std::vector<std::string>>();
  auto operations = recording_operations(calls);
  operations->articles.candidate_sources = [](const std::any&) {
    ArticleCandidateSources sources;
    // Three subjects with one failed call each are added up to the "3 model call(s)" expected
    // below.
    sources.claim_subjects = {"acme", "bea", "cy"};
    return sources;
  };
  operations->articles.subject_article_task = [](ai::WorkerConfig, std::shared_ptr<ai::RuntimeHost>, std::size_t,
                                                 std::string, std::shared_ptr<const std::any>) {
    return answer_render(1);
  };
  ovik_kl::testing::LogCapture capture(kTarget);

  EXPECT_TRUE(run_pass(opened, operations));

  const FollowUpStatus status = opened.door->door_status();
  ASSERT_TRUE(status.failure.has_value());
  EXPECT_EQ(*status.failure,
            (FollowUpFailure{FollowUpPhase::articles,
                             "3 model call(s) failed after 3 attempts; that work stays pending and is retried on the "
                             "next ingest or restart",
                             "2024-01-15T10:00:00.000Z"}));
  // The articles step is timed although calls in it failed, and no warning is logged: these
  // failures show in the status alone.
  EXPECT_NE(step_line(capture).find(" records "), std::string::npos);
  EXPECT_NE(step_line(capture).find(" articles "), std::string::npos);
  EXPECT_TRUE(warnings(capture).empty());
}

TEST(FollowUpPass, AFailedBackfillRequestIsRecordedTheNextOneRunsAndTheRetryRunsItAgain) {
  FollowUpEngine opened;
  opened.door->door_queue_backfill("alpha", BackfillTrigger::TrackProject, std::nullopt);
  opened.door->door_queue_backfill("beta", BackfillTrigger::Alias, std::string("b"));
  Calls calls = std::make_shared<std::vector<std::string>>();
  auto operations = recording_operations(calls);
  // The flag is shared with the lambda, so the test can turn the failure off between the two
  // passes without building new operations.
  auto alpha_fails = std::make_shared<bool>(true);
  operations->backfill.backfill_run = [calls, alpha_fails](BackfillRunCall call) {
    // The intent id is cut to its first 8 characters, "d2-pass-", because the rest is different
    // for each pass.
    calls->push_back("backfill " + call.request.slug + " " + call.intent_id.substr(0, 8) + " " +
                     call.request.alias.value_or("(none)"));
    if (call.request.slug == "alpha" && *alpha_fails) {
      return answer_backfill(std::unexpected(std::string("FSL write rejected: no such program")));
    }
    return answer_backfill(std::any{});
  };
  operations->backfill.backfill_run_finish_task =
      [calls](core::KlRuntime&, const BackfillRunFinish& finish) -> std::expected<void, std::string> {
    // The finishing step runs for a failed request too. It sees the error with "Error: " already
    // put in front, while the fake run returned it without.
    calls->push_back("finish " + finish.request.slug + " " + (finish.run ? "ok" : finish.run.error()));
    return {};
  };
  ovik_kl::testing::LogCapture capture(kTarget);

  EXPECT_TRUE(run_pass(opened, operations));

  // Each run is finished before the next request starts, and alpha's failure holds up neither beta
  // nor the phases after the backfill.
  EXPECT_EQ(*calls, (std::vector<std::string>{"backfill alpha d2-pass- (none)",
                                              "finish alpha Error: FSL write rejected: no such program",
                                              "backfill beta d2-pass- b", "finish beta ok", "records",
                                              "article inputs"}));
  const FollowUpStatus status = opened.door->door_status();
  ASSERT_TRUE(status.failure.has_value());
  EXPECT_EQ(status.failure->phase, FollowUpPhase::backfill);
  EXPECT_EQ(status.failure->message, "the search for 'alpha' stopped: Error: FSL write rejected: no such program");
  // The one warning is about alpha. The "d2 ingest follow-up failed" warning is absent, because a
  // failed request does not end the pass.
  EXPECT_EQ(warnings(capture), std::vector<std::string>{
                                   "d2 backfill: 'alpha' stopped short: Error: FSL write rejected: no such program"});
  const js::Regex names(" [0-9]+\\.[0-9]s");
  const std::string line = step_line(capture);
  // No mail was ingested, so identity, map and links are left out. A backfill alone still brings
  // the record fold and the article refresh with it.
  EXPECT_EQ(names.replace_all(line.substr(line.find(": ") + 2), ""), "backfill records articles total");
  // Alpha is still owed, one retry counted: it waits on the queue and the pass's close
  // armed the one retry.
  DoorState state = opened.door->state();
  EXPECT_EQ(state.backfill_queue,
            (std::deque<BackfillRequest>{{"alpha", BackfillTrigger::TrackProject, std::nullopt, 1}}));
  EXPECT_TRUE(state.backfill_retry_armed);
  EXPECT_TRUE(state.idle_at.has_value());
  EXPECT_EQ(opened.door->door_status().phase, FollowUpPhase::queued);

  // The retry searches alpha again; once a run of it succeeds nothing is owed.
  *alpha_fails = false;
  calls->clear();
  EXPECT_TRUE(run_pass(opened, operations));
  EXPECT_EQ(*calls, (std::vector<std::string>{"backfill alpha d2-pass- (none)", "finish alpha ok", "records",
                                              "article inputs"}));
  state = opened.door->state();
  EXPECT_TRUE(state.backfill_queue.empty());
  EXPECT_FALSE(state.backfill_retry_armed);
  EXPECT_EQ(opened.door->door_status().phase, FollowUpPhase::idle);
}

TEST(FollowUpPass, AFailedRewriteStaysOwedAndArmsTheOneRetry) {
  FollowUpEngine opened;
  // The rewrite is the only work owed here, so what the door holds after the pass comes from the
  // failed record fold.
  opened.door->door_request_rewrite();
  Calls calls = std::make_shared<std::vector<std::string>>();
  auto operations = recording_operations(calls);
  auto fold_fails = std::make_shared<bool>(true);
  operations->record_fold = [fold_fails](core::KlRuntime&, std::string_view) -> std::expected<void, std::string> {
    if (*fold_fails) return std::unexpected(std::string("FslLog: /x: No space left on device"));
    return {};
  };

  EXPECT_TRUE(run_pass(opened, operations));
  FollowUpStatus status = opened.door->door_status();
  ASSERT_TRUE(status.failure.has_value());
  EXPECT_EQ(status.failure->phase, FollowUpPhase::records);
  EXPECT_EQ(status.failure->message, "Error: FslLog: /x: No space left on device");
  EXPECT_EQ(status.phase, FollowUpPhase::queued);
  DoorState state = opened.door->state();
  // The request is cleared by a fold that succeeds, not by one that was merely tried. That keeps
  // the work owed across the failure.
  EXPECT_TRUE(state.rewrite_requested);
  EXPECT_TRUE(state.backfill_retry_armed);

  // The retry runs the rewrite; once it has, nothing is owed any more.
  *fold_fails = false;
  EXPECT_TRUE(run_pass(opened, operations));
  state = opened.door->state();
  EXPECT_FALSE(state.rewrite_requested);
  EXPECT_FALSE(state.backfill_retry_armed);
  status = opened.door->door_status();
  EXPECT_EQ(status.phase, FollowUpPhase::idle);
  // The retry kept the first failure on record: it was taken with the retry armed.
  ASSERT_TRUE(status.failure.has_value());
  EXPECT_EQ(status.failure->phase, FollowUpPhase::records);
}

TEST(FollowUpPass, APassAtEngineStopEndsThereAndWritesNothingMore) {
  FollowUpEngine opened;
  opened.ingest_one_mail();
  // With both mail and a rewrite owed, the phases after the read would have work to do, so an
  // empty call list shows that the stop held them back.
  opened.door->door_request_rewrite();
  Calls calls = std::make_shared<std::vector<std::string>>();
  auto operations = recording_operations(calls);
  operations->start_read = [](std::shared_ptr<engine::EngineLock> engine, ai::WorkerConfig, ReadProgress) {
    // The cast is not checked at run time. It holds as long as the lock that the pass hands to the
    // read is the engine itself.
    return stop_engine_then_read(std::static_pointer_cast<engine::Engine>(std::move(engine)));
  };
  // Read before the pass and compared after it, as the sign that the stopped pass wrote nothing.
  const std::uint64_t rows_before = opened.engine->shared_slot();
  ovik_kl::testing::LogCapture capture(kTarget);

  EXPECT_TRUE(run_pass(opened, operations));

  EXPECT_TRUE(calls->empty());
  EXPECT_EQ(opened.engine->shared_slot(), rows_before);
  // A stop is not a failure: nothing is recorded in the status and no warning is logged, unlike a
  // read that returns an error.
  EXPECT_FALSE(opened.door->door_status().failure.has_value());
  EXPECT_TRUE(warnings(capture).empty());
  // The rewrite is still owed to whoever opens the ledger next.
  EXPECT_TRUE(opened.door->state().rewrite_requested);
  EXPECT_FALSE(opened.door->state().running);
}

}  // namespace
}  // namespace ovik_kl::d2
