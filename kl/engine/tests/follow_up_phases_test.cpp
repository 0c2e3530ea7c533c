// The term judging, backfill and article drivers of the follow-up pass, with fake judge
// and stage bodies over a test runtime.

#include <gtest/gtest.h>

#include <any>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "kl/core/tests/support/log_capture.hpp"
#include "kl/d2/follow_up/follow_up_phases.hpp"
#include "kl/d2/tests/support/gate_rows.hpp"
#include "kl/d2/tests/support/runtime.hpp"
#include "kl/engine/tests/support/follow_up_engine.hpp"
#include "kl/js/fault.hpp"

namespace ovik_kl::d2 {
namespace {

using testing::run_to_end;
using testing::TestRuntime;

// Tests the follow-up drivers one at a time, without the pass around them: choosing article
// subjects, judging terms, running queued backfills and refreshing articles. Each driver reaches
// the ledger through a runtime host and its work through a table of replaceable operations, so a
// test swaps in fake answers or a host that refuses or skips its closure. The outcome is then read
// from the driver's result, the door's queue and failure record, and the log. A recurring point is
// the difference between a model or search failure, which is recorded while the driver goes on,
// and a ledger error or stopped engine, which ends it.
constexpr std::string_view kPhasesDoorTarget = "ovik_kl::d2::ingest_door";
constexpr std::string_view kPhasesTermJudgeTarget = "ovik_kl::d2::project_term_judge";

// Each call makes a new door over its own state, so no queue or failure record passes from one
// test to another. The clock always returns the same instant, which keeps time out of the results.
std::shared_ptr<IngestDoor> fixed_clock_door() {
  return std::make_shared<IngestDoor>(
      std::make_shared<FollowUpState>(core::EngineClock([] { return js::EpochMs{1705312800000}; })));
}

std::vector<std::string> lines_at(ovik_kl::testing::LogCapture& capture, spdlog::level::level_enum level) {
  std::vector<std::string> texts;
  for (const auto& line : capture.lines()) {
    if (line.level == level) texts.push_back(line.text);
  }
  return texts;
}

/// A host whose engine has stopped: it refuses every closure.
class StoppedHost final : public ai::RuntimeHost {
 public:
  std::expected<void, std::string> with_runtime(std::move_only_function<void(core::KlRuntime&)>) override {
    return std::unexpected(std::string("the engine is stopped"));
  }
};

/// A broken host: it reports success without running the closure.
class SkippingHost final : public ai::RuntimeHost {
 public:
  std::expected<void, std::string> with_runtime(std::move_only_function<void(core::KlRuntime&)>) override {
    // The closure is dropped without being run, so whatever it should have filled in stays unset
    // even though the result reads as success.
    return {};
  }
};

// ---------------------------------------------------------------------------------------
// Article candidates

TEST(ArticleCandidates, GatherFilterAndOrderTheSubjects) {
  TestRuntime rt;
  testing::accept_any_fields(rt, "subject-article");
  // Of these three rows only the first can supply a subject. The retired one and the one without a
  // slug must be passed over, so "old" is missing from the expected list.
  auto live = testing::put_row(rt, "d2:subject-article:acme", "subject-article", R"({"slug":"acme"})");
  auto retired = testing::put_row(rt, "d2:subject-article:old", "subject-article", R"({"slug":"old","retired":true})");
  auto slugless = testing::put_row(rt, "d2:subject-article:none", "subject-article", R"({"retired":false})");

  struct Case {
    std::string name;
    ArticleCandidateSources sources;
    std::vector<std::string> expected;
  };
  auto markers = [](std::initializer_list<std::string_view> slugs) {
    core::OrderedTextSet set;
    for (std::string_view slug : slugs) set.insert(slug);
    return set;
  };
  std::vector<Case> cases;
  // The order goes by code unit, not by alphabet: "B" is 0x42 and comes before "a", which is 0x61.
  cases.push_back({"code-unit order", {}, {"B", "a", "b"}});
  cases.back().sources.claim_subjects = {"b", "B", "a"};
  cases.push_back({"every source, once each", {}, {"acme", "beta", "globex", "initech", "ron"}});
  // The empty slug must be dropped. "ron" is both a claim subject and a claim object, and "acme"
  // is both an object and an article row, yet each is listed once.
  cases.back().sources.claim_subjects = {"ron", ""};
  cases.back().sources.claim_objects = {"acme", "ron"};
  cases.back().sources.represents = {"globex"};
  cases.back().sources.tracked_projects = {"beta", "initech"};
  cases.back().sources.article_rows = {live, retired, slugless};
  // Each marker is kept only for a reason other than being a marker.
  cases.push_back({"identity markers", {}, {"contact", "listed", "merged", "tracked"}});
  {
    ArticleCandidateSources& sources = cases.back().sources;
    sources.claim_subjects = {"only-marker", "contact", "listed", "merged", "tracked", "self-merged"};
    sources.identity_markers = markers({"only-marker", "contact", "listed", "merged", "tracked", "self-merged"});
    sources.project_contacts = markers({"contact"});
    sources.directory_markers = markers({"listed"});
    // A merge into another subject keeps "merged" in the list, but one into itself counts for
    // nothing, so "self-merged" falls away along with "only-marker". The target "merged-into" is
    // not added as a candidate by the merge.
    sources.merges = {{"merged", "merged-into"}, {"self-merged", "self-merged"}};
    sources.tracked_projects = {"tracked"};
  }
  for (const Case& test : cases) {
    EXPECT_EQ(article_candidates(test.sources), test.expected) << test.name;
  }
}

// ---------------------------------------------------------------------------------------
// Term judging

boost::asio::awaitable<std::expected<TermJudgeProgramAnswer, std::string>> answer_program(
    std::expected<TermJudgeProgramAnswer, std::string> answer) {
  co_return answer;
}

boost::asio::awaitable<TermJudgeCallResult> answer_terms(TermJudgeCallResult result) { co_return result; }

// Shared between the fakes and the test. The events are kept in call order, while the candidate
// count holds the size from the latest prompt built.
struct JudgeRecord {
  std::vector<std::string> events;
  std::size_t prompt_candidates = 0;
};

/// Two programs: alpha adopts "al" and judges "w0"; beta answers without a terms list.
/// The programs leave 75 candidates for the mailbox.
TermJudgeOperations judge_operations(const std::shared_ptr<JudgeRecord>& record, TermJudgeCallResult mailbox) {
  TermJudgeOperations operations;
  operations.judge_inputs_task = [](core::KlRuntime&, std::string_view, const ProjectLinkIndex&,
                                    TermPassReport& report) -> std::expected<TermJudgeInputs, std::string> {
    // The closing info line shows these counters under other words: this one becomes "1
    // retracted", the 3 considered become "3 candidates", and the 2 dropped in the verdicts step
    // become "2 withdrawn".
    ++report.terms_retired;
    report.suggestions_considered += 3;
    return TermJudgeInputs{{"alpha", "beta"}, std::any{}};
  };
  operations.term_judge_program = [](ai::WorkerConfig, std::shared_ptr<ai::RuntimeHost>,
                                     std::shared_ptr<const TermJudgeInputs>, std::size_t index, std::string) {
    TermJudgeProgramAnswer answer;
    answer.tally.answered_calls = 1;
    // The index points into the program list given above, so 0 is alpha and 1 is beta.
    if (index == 0) {
      answer.tally.adopted = {{"alpha", "al"}};
      answer.tally.asked = 1;
      answer.words = {"w0"};
    } else {
      // The two fields feed different outputs: the count goes into the failure recorded on the
      // door, and the problem supplies the warning that quotes the answer.
      answer.tally.failed_calls = 1;
      answer.problem = TermJudgeCallProblem{TermJudgeCallProblem::Kind::listless, R"({"x":1})"};
    }
    return answer_program(std::move(answer));
  };
  operations.term_judge_verdicts_task = [record](core::KlRuntime&, const TermJudgeInputs&,
                                                 std::vector<TermJudgeProgramAnswer>& answers, std::string_view,
                                                 TermPassReport& report) -> std::expected<void, std::string> {
    // Recording the number of answers shows that both programs had answered before the verdicts
    // step ran.
    record->events.push_back(fmt::format("verdicts of {} programs", answers.size()));
    report.suggestions_dropped += 2;
    return {};
  };
  operations.mailbox_candidates = [](const TermJudgeInputs&, const std::vector<TermJudgeProgramAnswer>&,
                                     const TermJudgeDetails&, const core::OrderedTextSet& judged) {
    std::vector<std::string> candidates;
    // 75 is deliberately above the 60 that one mailbox call takes, so 15 must be left out.
    for (int i = 0; i < 75; ++i) candidates.push_back(fmt::format("t{:02}", i));
    candidates[0] = judged.contains("w0") ? "t00" : "w0 was not judged";
    return candidates;
  };
  operations.program_words_prompt = [record](std::optional<std::string_view> program,
                                             const std::vector<std::string>& candidates, const TermJudgeInputs&) {
    record->prompt_candidates = candidates.size();
    // No program means the mailbox, so the text of the prompt shows in the events which kind of
    // call was made.
    return std::string(program ? "program prompt" : "mailbox prompt");
  };
  operations.run_term_judge = [record, mailbox](ai::WorkerConfig, std::shared_ptr<ai::RuntimeHost>, std::string prompt,
                                                std::string prompt_id, std::string program) {
    record->events.push_back(prompt + " " + prompt_id + " " + program);
    return answer_terms(mailbox);
  };
  operations.mailbox_term_verdicts_task = [record](core::KlRuntime&, const TermJudgeInputs&,
                                                   const std::vector<std::string>& candidates,
                                                   const boost::json::array& terms, std::string_view,
                                                   TermPassReport&) -> std::expected<void, std::string> {
    record->events.push_back(fmt::format("mailbox verdicts of {} candidates, {} terms", candidates.size(), terms.size()));
    return {};
  };
  return operations;
}

// The order of the members matters. They are initialised from top to bottom, so the runtime and
// the mutex must stand before the host that is built from them; they are destroyed in reverse, so
// the host goes first.
struct JudgeRun {
  TestRuntime rt;
  std::mutex mutex;
  std::shared_ptr<ai::RuntimeHost> host = ai::locked_runtime_host(mutex, rt.runtime(), nullptr);
  std::shared_ptr<IngestDoor> door = fixed_clock_door();

  std::expected<void, std::string> judge(const TermJudgeOperations& operations) {
    // The fixed pass id lets the prompt id and the closing log line be compared word for word: the
    // mailbox call becomes "d2-term-judge-mailbox-d2-pass-x".
    return run_to_end(follow_up_term_judging(host, ai::WorkerConfig{}, "d2-pass-x",
                                             std::make_shared<const ProjectLinkIndex>(), door, operations));
  }
};

TEST(FollowUpTermJudging, ProgramsFirstThenSixtyCandidatesUnderTheMailbox) {
  JudgeRun run;
  auto record = std::make_shared<JudgeRecord>();
  ovik_kl::testing::LogCapture capture(kPhasesTermJudgeTarget);
  // A second capture on the door's log target shows that the judging logs under its own name
  // alone.
  ovik_kl::testing::LogCapture door_capture(kPhasesDoorTarget);

  auto judged = run.judge(judge_operations(
      record, std::unexpected(TermJudgeCallProblem{TermJudgeCallProblem::Kind::failed, "Error: timed out"})));

  ASSERT_TRUE(judged.has_value()) << judged.error();
  // There is no "mailbox verdicts" event, because a failed call has no terms to write. The failure
  // itself does not end the judging, which still returns success.
  EXPECT_EQ(record->events, (std::vector<std::string>{
                                "verdicts of 2 programs",
                                "mailbox prompt d2-term-judge-mailbox-d2-pass-x @mailbox",
                            }));
  EXPECT_EQ(record->prompt_candidates, 60u);
  EXPECT_EQ(lines_at(capture, spdlog::level::warn),
            (std::vector<std::string>{
                R"(d2 term judge: the call for 'beta' answered without a terms list (got {"x":1}); its words stay unjudged)",
                "d2 term judge: the call for '@mailbox' failed; its words stay unjudged: Error: timed out",
            }));
  // The "2 calls" are the two answered program calls; the mailbox call failed and is not counted
  // among them.
  EXPECT_EQ(lines_at(capture, spdlog::level::info),
            std::vector<std::string>{"d2 term judge d2-pass-x: 2 programs, 1 adopted, 1 asked, 0 waiting, 0 dropped, "
                                     "0 stopped, 1 retracted, 0 proposed, 2 calls; 3 candidates, 0 folded, 2 withdrawn"});
  EXPECT_TRUE(door_capture.lines().empty()) << "the term judge logged under the ingest door";
  const DoorState state = run.door->state();
  // The one adopted term, "al" for alpha, queues a search for that alias, to be run by the
  // backfill driver.
  ASSERT_EQ(state.backfill_queue.size(), 1u);
  EXPECT_EQ(state.backfill_queue.front(), (BackfillRequest{"alpha", BackfillTrigger::Alias, std::string("al")}));
  const FollowUpStatus status = run.door->door_status();
  ASSERT_TRUE(status.failure.has_value());
  EXPECT_EQ(status.failure->phase, FollowUpPhase::links);
  // beta's listless answer and the failed mailbox call.
  EXPECT_EQ(status.failure->message,
            "2 model call(s) failed after 3 attempts; that work stays pending and is retried on the next ingest or "
            "restart");
}

// The mailbox call counts as answered whenever its answer arrived, and as failed when it
// failed or its answer held no terms list; beta's listless answer counts both ways.
TEST(FollowUpTermJudging, TheMailboxCallCountsAsAnsweredOrFailedByWhatCameBack) {
  // `events` is 3 only when the mailbox verdicts step ran. `calls` is a piece of the info line,
  // and `failed` is the start of the recorded failure message.
  struct Case {
    const char* name;
    TermJudgeCallResult mailbox;
    std::size_t events;
    const char* calls;
    const char* failed;
  };
  // Two program calls are always answered, and beta's always counts as failed. An answered mailbox
  // gives 3 calls and 1 failure; a listless one gives 3 and 2, since it arrived but was of no use;
  // a failed one gives 2 and 2.
  const std::vector<Case> cases = {
      {"answered", boost::json::array{"t01", "t02"}, 3, "3 calls", "1 model call(s)"},
      {"listless", std::unexpected(TermJudgeCallProblem{TermJudgeCallProblem::Kind::listless, "[]"}), 2, "3 calls",
       "2 model call(s)"},
      {"failed", std::unexpected(TermJudgeCallProblem{TermJudgeCallProblem::Kind::failed, "Error: 503"}), 2,
       "2 calls", "2 model call(s)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    JudgeRun run;
    auto record = std::make_shared<JudgeRecord>();
    ovik_kl::testing::LogCapture capture(kPhasesTermJudgeTarget);
    auto judged = run.judge(judge_operations(record, c.mailbox));
    ASSERT_TRUE(judged.has_value()) << judged.error();
    ASSERT_EQ(record->events.size(), c.events);
    if (c.events == 3) {
      // The verdicts get the 60 candidates that the prompt held, not the full 75, together with
      // the two terms of the answer.
      EXPECT_EQ(record->events[2], "mailbox verdicts of 60 candidates, 2 terms");
    }
    const std::vector<std::string> info = lines_at(capture, spdlog::level::info);
    ASSERT_EQ(info.size(), 1u);
    // The comma in front and the semicolon behind pin the whole number, so "13 calls" could not
    // pass for "3 calls".
    EXPECT_NE(info[0].find(std::string(", ") + c.calls + ";"), std::string::npos) << info[0];
    const FollowUpStatus status = run.door->door_status();
    ASSERT_TRUE(status.failure.has_value());
    EXPECT_TRUE(status.failure->message.starts_with(c.failed)) << status.failure->message;
  }
}

TEST(FollowUpTermJudging, ALedgerErrorOfTheVerdictsEndsTheJudging) {
  JudgeRun run;
  auto record = std::make_shared<JudgeRecord>();
  TermJudgeOperations operations = judge_operations(record, boost::json::array{});
  operations.term_judge_verdicts_task = [](core::KlRuntime&, const TermJudgeInputs&,
                                           std::vector<TermJudgeProgramAnswer>&, std::string_view,
                                           TermPassReport&) -> std::expected<void, std::string> {
    // This replacement records no event, so the list checked below could be filled only by a
    // mailbox call that should not happen.
    return std::unexpected(std::string("FSL write rejected: bad verdict"));
  };

  auto judged = run.judge(operations);

  ASSERT_FALSE(judged.has_value());
  EXPECT_EQ(judged.error(), "FSL write rejected: bad verdict");
  EXPECT_TRUE(record->events.empty()) << "the mailbox call ran after a ledger error";
  // Alpha's answer did adopt "al", but its search is queued only once the verdicts are written. A
  // failed write therefore leaves no search for a term that the ledger does not hold.
  EXPECT_TRUE(run.door->state().backfill_queue.empty());
}

// ---------------------------------------------------------------------------------------
// Backfill

boost::asio::awaitable<std::expected<std::any, std::string>> phases_backfill_answer(
    std::expected<std::any, std::string> answer) {
  co_return answer;
}

TEST(FollowUpBackfill, EveryRequestRunsOnceInOrderAndAFailedOneGoesBackOnTheQueue) {
  TestRuntime rt;
  std::mutex mutex;
  auto host = ai::locked_runtime_host(mutex, rt.runtime(), nullptr);
  auto door = fixed_clock_door();
  for (std::string slug : {"alpha", "beta", "gamma"}) {
    door->door_queue_backfill(slug, BackfillTrigger::TrackProject, std::nullopt);
  }
  auto seen = std::make_shared<std::vector<std::string>>();
  BackfillOperations operations;
  // The door is read from inside the run, to show that the phase and the progress tier are already
  // set when a search begins, and not only after it.
  operations.backfill_run = [seen, door](BackfillRunCall call) {
    const FollowUpStatus status = door->door_status();
    seen->push_back(call.request.slug + " " + call.intent_id + " " + std::string(follow_up_phase_name(status.phase)) +
                    " " + (status.backfill ? status.backfill->tier : "no progress"));
    if (call.request.slug == "beta") return phases_backfill_answer(std::unexpected(std::string(250, 'x')));
    return phases_backfill_answer(std::any{});
  };

  const bool succeeded = run_to_end(follow_up_backfill(host, std::nullopt, door, std::nullopt, operations));

  // True means the loop got through its queue, not that each search succeeded: beta's failure is
  // told by the status and the queue.
  EXPECT_TRUE(succeeded);
  // All three runs carry the same intent id, so it belongs to the loop and not to the single
  // request.
  EXPECT_EQ(*seen, (std::vector<std::string>{"alpha d2-backfill-0001 backfill name-match/v1",
                                             "beta d2-backfill-0001 backfill name-match/v1",
                                             "gamma d2-backfill-0001 backfill name-match/v1"}));
  const FollowUpStatus status = door->door_status();
  ASSERT_TRUE(status.failure.has_value());
  EXPECT_EQ(status.failure->phase, FollowUpPhase::backfill);
  // The error part is cut at 200 characters with its prefix included: "Error: " takes 7, which
  // leaves 193 of the 250 letters. The words in front of it are not part of that limit.
  EXPECT_EQ(status.failure->message, "the search for 'beta' stopped: Error: " + std::string(193, 'x'));
  // Beta waits at the end of the queue for a later pass, one retry counted; this loop
  // did not take it again.
  EXPECT_EQ(door->state().backfill_queue,
            (std::deque<BackfillRequest>{{"beta", BackfillTrigger::TrackProject, std::nullopt, 1}}));
}

/// A host over a test runtime that, once `failing` is set, refuses every closure (a
/// stopped engine) or answers without running it (a broken host).
class HostThatFailsLater final : public ai::RuntimeHost {
 public:
  enum class Failure : std::uint8_t { refuse, skip };
  HostThatFailsLater(TestRuntime& rt, Failure failure)
      : inner_(ai::locked_runtime_host(mutex_, rt.runtime(), nullptr)), failure_(failure) {}
  std::expected<void, std::string> with_runtime(std::move_only_function<void(core::KlRuntime&)> work) override {
    // Until the flag is set, the closures go through to the real runtime. The fake run sets it
    // halfway, so the same host works for the first request and fails for the next.
    if (!failing) return inner_->with_runtime(std::move(work));
    if (failure_ == Failure::refuse) return std::unexpected(std::string("the engine is stopped"));
    return {};
  }
  bool failing = false;

 private:
  // Must stay declared before `inner_`, which is built with a reference to it: members are
  // initialised in the order of declaration, whatever the constructor's list says.
  std::mutex mutex_;
  std::shared_ptr<ai::RuntimeHost> inner_;
  Failure failure_;
};

// The queue starts as alpha, beta, gamma. Alpha and beta are taken off, which leaves gamma; when
// the loop breaks off, the two go back behind it, giving gamma, alpha, beta. Both ways of breaking
// off must leave the same queue.
TEST(FollowUpBackfill, AStopOrAFaultUnderARunPutsBackTheFailedRequestsAndTheOneUnderWay) {
  for (HostThatFailsLater::Failure failure : {HostThatFailsLater::Failure::refuse, HostThatFailsLater::Failure::skip}) {
    const bool skip = failure == HostThatFailsLater::Failure::skip;
    SCOPED_TRACE(skip ? "a host that skips the closure" : "a stopped engine");
    TestRuntime rt;
    auto host = std::make_shared<HostThatFailsLater>(rt, failure);
    auto door = fixed_clock_door();
    for (std::string slug : {"alpha", "beta", "gamma"}) {
      door->door_queue_backfill(slug, BackfillTrigger::TrackProject, std::nullopt);
    }
    BackfillOperations operations;
    operations.backfill_run = [host](BackfillRunCall call) {
      // Alpha fails while the host still works, so its failure is recorded in the usual way before
      // the host goes away. That is why the status checked at the end names alpha and not beta.
      if (call.request.slug == "alpha") return phases_backfill_answer(std::unexpected(std::string("no index")));
      // The engine goes away while beta's run is under way: its finishing write fails.
      host->failing = true;
      return phases_backfill_answer(std::any{});
    };
    operations.backfill_run_finish_task = [](core::KlRuntime&,
                                             const BackfillRunFinish&) -> std::expected<void, std::string> {
      return {};
    };

    bool faulted = false;
    try {
      EXPECT_FALSE(run_to_end(follow_up_backfill(host, std::nullopt, door, std::nullopt, operations)));
    } catch (const InternalFault& fault) {
      faulted = true;
      EXPECT_STREQ(fault.what(), "with_runtime runs its closure exactly once");
    }
    // Both directions count: the skipping host must raise the fault, and the refusing one must end
    // in a plain false. The checks that follow are shared, as the requests go back on the queue
    // even when an exception leaves the loop.
    EXPECT_EQ(faulted, skip);

    // Gamma was never taken; alpha failed (a retry counted) and beta was cut short (no
    // retry counted), in the order taken.
    EXPECT_EQ(door->state().backfill_queue, (std::deque<BackfillRequest>{
                                                {"gamma", BackfillTrigger::TrackProject, std::nullopt},
                                                {"alpha", BackfillTrigger::TrackProject, std::nullopt, 1},
                                                {"beta", BackfillTrigger::TrackProject, std::nullopt},
                                            }));
    const FollowUpStatus status = door->door_status();
    ASSERT_TRUE(status.failure.has_value());
    EXPECT_EQ(status.failure->message, "the search for 'alpha' stopped: Error: no index");
  }
}

// The host refuses from the start, so no search begins. Both requests stay queued for later and no
// failure is recorded, because a stopped engine is not a failed search.
TEST(FollowUpBackfill, AStoppedEngineLeavesTheRequestsQueued) {
  auto door = fixed_clock_door();
  door->door_queue_backfill("alpha", BackfillTrigger::TrackProject, std::nullopt);
  door->door_queue_backfill("beta", BackfillTrigger::TrackProject, std::nullopt);
  BackfillOperations operations;
  bool ran = false;
  // Capturing the local by reference works here because the driver is run to its end before the
  // test returns.
  operations.backfill_run = [&ran](BackfillRunCall) {
    ran = true;
    return phases_backfill_answer(std::any{});
  };

  EXPECT_FALSE(
      run_to_end(follow_up_backfill(std::make_shared<StoppedHost>(), std::nullopt, door, std::nullopt, operations)));

  EXPECT_FALSE(ran);
  EXPECT_EQ(door->state().backfill_queue.size(), 2u);
  EXPECT_FALSE(door->door_status().failure.has_value());
}

// ---------------------------------------------------------------------------------------
// Article refresh

TEST(FollowUpArticleRefresh, AHostThatSkipsTheClosureIsAnInternalFault) {
  ArticleOperations operations;
  operations.follow_up_inputs_task = [](core::KlRuntime&) -> std::expected<std::any, std::string> {
    return std::any{};
  };
  operations.subject_article_task = [](ai::WorkerConfig, std::shared_ptr<ai::RuntimeHost>, std::size_t, std::string,
                                       std::shared_ptr<const std::any>) -> boost::asio::awaitable<SubjectArticleRender> {
    // This lambda is not a coroutine, so it throws as soon as it is called, before anything is
    // awaited. The type is not the one caught below, so a render that did start would fail the
    // test.
    throw std::logic_error("no subject was gathered, none may render");
  };
  try {
    run_to_end(follow_up_article_refresh(std::make_shared<SkippingHost>(), ai::WorkerConfig{}, operations));
    FAIL() << "the refresh went on without its inputs";
  } catch (const InternalFault& fault) {
    EXPECT_STREQ(fault.what(), "with_runtime runs its closure exactly once");
  }
}

}  // namespace
}  // namespace ovik_kl::d2
