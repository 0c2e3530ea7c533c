#include "kl/d2/follow_up/follow_up_phases.hpp"

// GCC 12 at -O1 pairs the coroutine frame's own operator delete of Boost's awaitable
// operators with the global new and reports a mismatch that is not there.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

#include <algorithm>
#include <deque>
#include <utility>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "kl/core/fsl/field_readings.hpp"
#include "kl/core/trace.hpp"
#include "kl/d2/claims/current_subjects.hpp"
#include "kl/d2/follow_up/batched_step.hpp"
#include "kl/d2/read/read_view_steps.hpp"
#include "kl/js/utf16.hpp"
#include "kl/runtime/errors.hpp"

namespace ovik_kl::d2 {

namespace {

std::shared_ptr<spdlog::logger> term_judge_log() { return tracing_logger(kTermJudgeLogTarget); }

void warn_unjudged(std::string_view program, const TermJudgeCallProblem& problem) {
  if (problem.kind == TermJudgeCallProblem::Kind::failed) {
    term_judge_log()->warn("d2 term judge: the call for '{}' failed; its words stay unjudged: {}", program, problem.text);
  } else {
    term_judge_log()->warn("d2 term judge: the call for '{}' answered without a terms list (got {}); its words stay unjudged",
                     program, problem.text);
  }
}

/// The requests a backfill loop has taken and not yet done: each stays here from its
/// take until its run and finishing write succeed. Whatever ends the loop (the queue
/// running dry, the engine's stop, an internal fault) puts them back at the end of the
/// door's queue in the order taken. They go back only then: put back at once, the loop
/// would take a failing request again and a request that always fails would keep it
/// running without pause, instead of waiting for the door's next pass. A request that
/// failed goes back with one more retry counted, until it has had its retries; one cut
/// short by a stop goes back as it was.
class OwedBackfills {
 public:
  explicit OwedBackfills(std::shared_ptr<IngestDoor> door) : door_(std::move(door)) {}
  OwedBackfills(const OwedBackfills&) = delete;
  OwedBackfills& operator=(const OwedBackfills&) = delete;
  ~OwedBackfills() {
    for (BackfillRequest& request : owed_) door_->requeue_backfill(std::move(request));
  }

  /// The next request of the queue, owed until `done`; none when the queue is empty.
  const BackfillRequest* take() {
    std::optional<BackfillRequest> request = door_->take_backfill_request();
    if (!request) return nullptr;
    owed_.push_back(std::move(*request));
    return &owed_.back();
  }
  /// The request last taken succeeded.
  void done() { owed_.pop_back(); }
  /// The request last taken failed: it is owed once more, or given up once it has
  /// failed on every retry.
  void failed() {
    BackfillRequest& request = owed_.back();
    if (request.retries >= kBackfillRetryLimit) {
      owed_.pop_back();
      return;
    }
    ++request.retries;
  }

 private:
  std::shared_ptr<IngestDoor> door_;
  std::deque<BackfillRequest> owed_;
};

}  // namespace

ProjectLinkIndex default_project_link_index(core::KlRuntime& runtime) {
  return build_project_link_index(runtime.log->index());
}

std::string failed_calls_text(std::uint64_t failed, std::uint32_t attempts) {
  return fmt::format(
      "{} model call(s) failed after {} attempts; that work stays pending and is retried on the next ingest or "
      "restart",
      failed, attempts);
}

// ---------------------------------------------------------------------------------------
// Term judging

boost::asio::awaitable<std::expected<void, std::string>> follow_up_term_judging(
    std::shared_ptr<ai::RuntimeHost> host, ai::WorkerConfig worker, std::string pass_id,
    std::shared_ptr<const ProjectLinkIndex> link_index, std::shared_ptr<IngestDoor> door,
    const TermJudgeOperations& operations) {
  if (!operations.judge_inputs_task || !operations.term_judge_program) co_return std::expected<void, std::string>{};
  TermPassReport report;

  auto gathered = ai::run_on_host(*host, [&](core::KlRuntime& runtime) {
    return operations.judge_inputs_task(runtime, pass_id, *link_index, report);
  });
  if (!gathered) co_return std::unexpected(std::move(gathered.error()));
  if (!*gathered) co_return std::unexpected(std::move(gathered->error()));
  auto inputs = std::make_shared<const TermJudgeInputs>(std::move(**gathered));

  // The per-program calls come before the mailbox-wide one: what the programs judge is
  // not offered to the mailbox.
  auto judge_program = [&operations, &worker, &host, &inputs, &pass_id](std::size_t index, const std::string&) {
    return operations.term_judge_program(worker, host, inputs, index, pass_id);
  };
  auto results = co_await run_bounded(inputs->programs, judge_program);

  std::vector<TermJudgeProgramAnswer> answers;
  answers.reserve(results.size());
  for (auto& result : results) {
    if (!result) co_return std::unexpected(std::move(result.error()));
    answers.push_back(std::move(*result));
  }
  TermJudgeDetails details;
  core::OrderedTextSet judged_words;
  for (std::size_t i = 0; i < answers.size(); ++i) {
    TermJudgeProgramAnswer& answer = answers[i];
    ++report.programs;
    std::ranges::move(answer.tally.handed_back, std::back_inserter(details));
    answer.tally.handed_back.clear();
    absorb_tally(report, std::move(answer.tally));
    answer.tally = TermJudgeTally{};
    for (const std::string& word : answer.words) judged_words.insert(word);
    if (answer.problem) warn_unjudged(inputs->programs[i], *answer.problem);
  }

  if (operations.term_judge_verdicts_task) {
    auto applied = ai::run_on_host(*host, [&](core::KlRuntime& runtime) {
      return batched_step(runtime,
                          [&] { return operations.term_judge_verdicts_task(runtime, *inputs, answers, pass_id, report); });
    });
    if (!applied) co_return std::unexpected(std::move(applied.error()));
    if (!*applied) co_return std::unexpected(std::move(applied->error()));
  }

  std::vector<std::string> candidates;
  if (operations.mailbox_candidates) candidates = operations.mailbox_candidates(*inputs, answers, details, judged_words);
  // The rest wait for a later pass: the mailbox-wide prompt stays within its budget.
  if (candidates.size() > kMailboxCandidateLimit) candidates.resize(kMailboxCandidateLimit);
  if (!candidates.empty() && operations.program_words_prompt && operations.run_term_judge) {
    std::string prompt = operations.program_words_prompt(std::nullopt, candidates, *inputs);
    std::string prompt_id = "d2-term-judge-mailbox-" + pass_id;
    TermJudgeCallResult terms =
        co_await operations.run_term_judge(worker, host, std::move(prompt), std::move(prompt_id),
                                           std::string(kMailboxProgram));
    // An answer that arrived counts as answered even when it holds no terms list; that
    // answer and a call that failed both count as failed.
    if (terms || terms.error().kind == TermJudgeCallProblem::Kind::listless) ++report.answered_calls;
    if (!terms) {
      ++report.failed_calls;
      warn_unjudged(kMailboxProgram, terms.error());
    } else if (operations.mailbox_term_verdicts_task) {
      auto applied = ai::run_on_host(*host, [&](core::KlRuntime& runtime) {
        return batched_step(runtime, [&] {
          return operations.mailbox_term_verdicts_task(runtime, *inputs, candidates, *terms, pass_id, report);
        });
      });
      if (!applied) co_return std::unexpected(std::move(applied.error()));
      if (!*applied) co_return std::unexpected(std::move(applied->error()));
    }
  }

  // The line keeps its fixed words: "stopped" counts the stop verdicts, "retracted" the
  // retired terms, "calls" the answered calls, "candidates" the suggestions considered and
  // "withdrawn" the suggestions dropped. No step of the term judge proposes a program
  // outside its asks, so "proposed" stays 0.
  term_judge_log()->info(
      "d2 term judge {}: {} programs, {} adopted, {} asked, {} waiting, {} dropped, {} stopped, {} retracted, {} "
      "proposed, {} calls; {} candidates, {} folded, {} withdrawn",
      pass_id, report.programs, report.adopted.size(), report.asked, report.waiting, report.dropped,
      report.stop_verdicts, report.terms_retired, 0, report.answered_calls, report.suggestions_considered,
      report.folded, report.suggestions_dropped);

  for (AdoptedTerm& adopted : report.adopted) {
    door->door_queue_backfill(std::move(adopted.first), BackfillTrigger::Alias, std::move(adopted.second));
  }
  if (report.failed_calls != 0) {
    door->status().record_failure(FollowUpPhase::links, failed_calls_text(report.failed_calls, worker.attempts));
  }
  co_return std::expected<void, std::string>{};
}

// ---------------------------------------------------------------------------------------
// Backfill

boost::asio::awaitable<bool> follow_up_backfill(std::shared_ptr<ai::RuntimeHost> host,
                                                std::optional<ai::WorkerConfig> worker,
                                                std::shared_ptr<IngestDoor> door,
                                                std::optional<std::string> pass_id,
                                                const BackfillOperations& operations) {
  // Without a run the requests stay queued: taking them would lose them.
  if (!operations.backfill_run) co_return false;
  FollowUpState& status = door->status();

  // One index and one evidence context serve every request of the loop. A host that
  // refuses has a stopped engine behind it: the queue is left as it is.
  auto built = ai::run_on_host(*host, [&](core::KlRuntime& runtime) {
    return operations.build_project_link_index ? operations.build_project_link_index(runtime) : ProjectLinkIndex{};
  });
  if (!built) co_return false;
  auto link_index = std::make_shared<const ProjectLinkIndex>(std::move(*built));
  std::any evidence;
  if (operations.claim_evidence_context) {
    auto gathered =
        ai::run_on_host(*host, [&](core::KlRuntime& runtime) { return operations.claim_evidence_context(runtime); });
    if (!gathered) co_return false;
    evidence = std::move(*gathered);
  }
  auto shared_evidence = std::make_shared<const std::any>(std::move(evidence));
  const std::string intent_id = pass_id ? *pass_id : std::string(kDefaultBackfillIntent);

  bool succeeded_once = false;
  OwedBackfills owed(door);
  while (const BackfillRequest* request = owed.take()) {
    status.set_backfill_progress(BackfillProgress{request->slug, std::string(kBackfillTier), 0, 1});
    status.set_status(FollowUpPhase::backfill, 0);

    std::any started;
    if (operations.backfill_run_start_task) {
      auto begun = ai::run_on_host(*host, [&](core::KlRuntime& runtime) {
        return operations.backfill_run_start_task(runtime, *request, intent_id);
      });
      // The engine stopped: the request is owed again, not failed.
      if (!begun) break;
      started = std::move(*begun);
    }

    std::function<void(BackfillProgress)> progress = [door](BackfillProgress report) {
      door->status().set_backfill_progress(std::move(report));
      door->status().set_status(FollowUpPhase::backfill, 0);
    };
    BackfillRunCall call{worker, *request, link_index, shared_evidence, std::move(progress), intent_id, host, started};
    std::expected<std::any, std::string> run = co_await operations.backfill_run(std::move(call));
    std::string run_error;
    if (!run) {
      run_error = std::move(run.error());
      run = std::unexpected(engine::error_text_clipped(run_error, engine::kStatusTextLimit));
    }

    std::expected<void, std::string> finished;
    if (operations.backfill_run_finish_task) {
      auto written = ai::run_on_host(*host, [&](core::KlRuntime& runtime) {
        return operations.backfill_run_finish_task(runtime,
                                                   BackfillRunFinish{*request, intent_id, started, run, *link_index});
      });
      // The engine stopped under the run: the request is owed again, not failed.
      if (!written) break;
      finished = std::move(*written);
    }
    if (run && finished) {
      owed.done();
      succeeded_once = true;
      continue;
    }
    const std::string error = engine::error_text_clipped(run ? finished.error() : run_error,
                                                         engine::kBackfillStatusTextLimit);
    status.record_failure(FollowUpPhase::backfill, fmt::format("the search for '{}' stopped: {}", request->slug, error));
    ingest_door_log()->warn("d2 backfill: '{}' stopped short: {}", request->slug, error);
    // The request stays owed, for a later pass, until its retries are spent.
    owed.failed();
  }
  status.set_backfill_progress(std::nullopt);
  co_return succeeded_once;
}

// ---------------------------------------------------------------------------------------
// Article refresh

std::vector<std::string> article_candidates(const ArticleCandidateSources& sources) {
  core::OrderedTextSet gathered;
  auto gather = [&gathered](const std::vector<std::string>& slugs) {
    for (const std::string& slug : slugs) {
      if (!slug.empty()) gathered.insert(slug);
    }
  };
  gather(sources.claim_subjects);
  gather(sources.claim_objects);
  gather(sources.represents);
  gather(sources.tracked_projects);
  gather(unretired_slugs(sources.article_rows));

  CurrentSubjectSets subjects{sources.identity_markers, {}, sources.project_contacts, sources.directory_markers, {}};
  for (const std::string& slug : sources.tracked_projects) subjects.tracked_projects.insert(slug);
  for (const auto& [synonym, master] : sources.merges) subjects.merges.put(synonym, master);
  std::vector<std::string> kept;
  for (const std::string& slug : gathered.texts()) {
    if (is_current_subject(subjects, slug)) kept.push_back(slug);
  }
  std::ranges::stable_sort(kept, [](const std::string& a, const std::string& b) { return js::js_less(a, b); });
  return kept;
}

boost::asio::awaitable<std::expected<std::uint64_t, std::string>> follow_up_article_refresh(
    std::shared_ptr<ai::RuntimeHost> host, ai::WorkerConfig worker, const ArticleOperations& operations) {
  if (!operations.follow_up_inputs_task || !operations.subject_article_task) {
    co_return std::expected<std::uint64_t, std::string>{0};
  }
  auto gathered =
      ai::run_on_host(*host, [&](core::KlRuntime& runtime) { return operations.follow_up_inputs_task(runtime); });
  if (!gathered) co_return std::unexpected(std::move(gathered.error()));
  if (!*gathered) co_return std::unexpected(std::move(gathered->error()));
  auto inputs = std::make_shared<const std::any>(std::move(**gathered));

  std::vector<std::string> subjects;
  if (operations.candidate_sources) subjects = article_candidates(operations.candidate_sources(*inputs));

  auto render = [&operations, &worker, &host, &inputs](std::size_t index, const std::string& slug) {
    return operations.subject_article_task(worker, host, index, slug, inputs);
  };
  std::vector<SubjectArticleRender> renders = co_await run_bounded(subjects, render);

  std::uint64_t failed_calls = 0;
  for (const SubjectArticleRender& done : renders) failed_calls += done.failed_calls;
  if (operations.apply_subject_article_results) {
    auto applied = operations.apply_subject_article_results(*host, *inputs, renders);
    if (!applied) co_return std::unexpected(std::move(applied.error()));
  }
  co_return failed_calls;
}

}  // namespace ovik_kl::d2
