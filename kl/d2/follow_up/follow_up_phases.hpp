#pragma once
// The three larger phases of a follow-up pass: the term judging of the links phase, the
// backfill loop and the article refresh. Each drives bodies that the judges and the
// article stage own; those come in through a table of operations, so the drivers fix
// only the order of the work, what runs concurrently, what ends a phase and what a user
// sees of it (warnings, info lines, the follow-up failure record).
//
// What the bodies share between their own steps (the term judge's material, the claim
// evidence context, the article inputs, a render's result) travels as `std::any` that the
// drivers hand on untouched; the bodies keep shared pointers in it, so a copy is cheap.
//
// Ledger work of the bodies runs through the runtime host, one hold of the engine lock
// per closure; a host that refuses (a stopped engine) answers its sentence as the error,
// and a host that returns without running the closure is the internal fault "with_runtime
// runs its closure exactly once".

#include <any>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/json/array.hpp>

#include "kl/ai/host.hpp"
#include "kl/ai/worker.hpp"
#include "kl/core/boot.hpp"
#include "kl/core/fsl/row.hpp"
#include "kl/core/text_map.hpp"
#include "kl/d2/follow_up/claim_evidence.hpp"
#include "kl/d2/intake/door_state.hpp"
#include "kl/d2/projects/claim_project_links.hpp"
#include "kl/d2/read/batching.hpp"

namespace ovik_kl::d2 {

/// `build_project_link_index` over the runtime's ledger index.
ProjectLinkIndex default_project_link_index(core::KlRuntime& runtime);

/// "<n> model call(s) failed after <attempts> attempts; that work stays pending and is
/// retried on the next ingest or restart".
std::string failed_calls_text(std::uint64_t failed, std::uint32_t attempts);

// ---------------------------------------------------------------------------------------
// Term judging

/// The mailbox-wide term call carries at most this many candidates per pass.
inline constexpr std::size_t kMailboxCandidateLimit = 60;
/// The pseudo-program under which the mailbox-wide call is made.
inline constexpr std::string_view kMailboxProgram = "@mailbox";
/// The tracing target of the term judge's warnings and of the term judging's line.
inline constexpr std::string_view kTermJudgeLogTarget = "ovik_kl::d2::project_term_judge";

/// What the judge-inputs closure gathered: the tracked programs, in judging order, and
/// the material the judge is shown.
struct TermJudgeInputs {
  std::vector<std::string> programs;
  std::any material;
};

/// Why a term-judge call left its words unjudged.
struct TermJudgeCallProblem {
  enum class Kind : std::uint8_t {
    /// The call failed after all its attempts; `text` is the error.
    failed,
    /// The call answered without a terms list; `text` is the answer.
    listless,
  };
  Kind kind = Kind::failed;
  std::string text;
};

/// A term-judge call's terms list, or why there is none.
using TermJudgeCallResult = std::expected<boost::json::array, TermJudgeCallProblem>;

using TermJudgeDetails = decltype(TermJudgeTally{}.handed_back);

/// One program's judging.
struct TermJudgeProgramAnswer {
  /// Its counts, adopted entries (program, alias) and detail records.
  TermJudgeTally tally;
  /// The words its answer judged; they are not offered to the mailbox-wide call.
  std::vector<std::string> words;
  /// Set when its call left the words unjudged; the driver warns it.
  std::optional<TermJudgeCallProblem> problem;
  /// What the verdict closure needs of it.
  std::any verdicts;
};

struct TermJudgeOperations {
  /// Under the engine lock: the programs and their material; a ledger error ends the
  /// judging. It counts the retired words into the report.
  std::function<std::expected<TermJudgeInputs, std::string>(core::KlRuntime&, std::string_view pass_id,
                                                           const ProjectLinkIndex&, TermPassReport&)>
      judge_inputs_task;
  /// One program (by index into the inputs' programs); the error is a ledger error of
  /// its own ledger work, which ends the judging.
  std::function<boost::asio::awaitable<std::expected<TermJudgeProgramAnswer, std::string>>(
      ai::WorkerConfig, std::shared_ptr<ai::RuntimeHost>, std::shared_ptr<const TermJudgeInputs>, std::size_t index,
      std::string pass_id)>
      term_judge_program;
  /// Under the engine lock, after every program answered: writes their verdicts and
  /// suggestions.
  std::function<std::expected<void, std::string>(core::KlRuntime&, const TermJudgeInputs&,
                                                 std::vector<TermJudgeProgramAnswer>&, std::string_view pass_id,
                                                 TermPassReport&)>
      term_judge_verdicts_task;
  /// The candidate terms the programs leave for the mailbox as a whole, in the order the
  /// judge gives them (before the cut to `kMailboxCandidateLimit`).
  std::function<std::vector<std::string>(const TermJudgeInputs&, const std::vector<TermJudgeProgramAnswer>&,
                                         const TermJudgeDetails&, const core::OrderedTextSet& judged_words)>
      mailbox_candidates;
  /// The term-judge prompt; with no program, the mailbox-wide one.
  std::function<std::string(std::optional<std::string_view> program, const std::vector<std::string>& candidates,
                            const TermJudgeInputs&)>
      program_words_prompt;
  /// One term-judge call (worker, host, prompt, prompt id, program slug).
  std::function<boost::asio::awaitable<TermJudgeCallResult>(ai::WorkerConfig, std::shared_ptr<ai::RuntimeHost>,
                                                            std::string prompt, std::string prompt_id,
                                                            std::string program)>
      run_term_judge;
  /// Under the engine lock, after the mailbox-wide call: writes its verdicts.
  std::function<std::expected<void, std::string>(core::KlRuntime&, const TermJudgeInputs&,
                                                 const std::vector<std::string>& candidates,
                                                 const boost::json::array& terms, std::string_view pass_id,
                                                 TermPassReport&)>
      mailbox_term_verdicts_task;
};

/// The links phase's term judging: per-program calls (bounded), their verdicts, then at
/// most 60 leftover candidates in one "@mailbox" call (prompt id
/// "d2-term-judge-mailbox-<pass id>") and its verdicts. Queues the backfill requests the
/// adopted terms raised and records failed calls as the follow-up failure (phase links).
/// Model failures never end it; a ledger error does, and is its result. Without a judge
/// body (`judge_inputs_task` or `term_judge_program` empty) it does nothing.
boost::asio::awaitable<std::expected<void, std::string>> follow_up_term_judging(
    std::shared_ptr<ai::RuntimeHost> host, ai::WorkerConfig worker, std::string pass_id,
    std::shared_ptr<const ProjectLinkIndex> link_index, std::shared_ptr<IngestDoor> door,
    const TermJudgeOperations& operations);

// ---------------------------------------------------------------------------------------
// Backfill

/// The intent id of a backfill run that was given no pass id.
inline constexpr std::string_view kDefaultBackfillIntent = "d2-backfill-0001";
/// The tier a request's progress shows first.
inline constexpr std::string_view kBackfillTier = "name-match/v1";

/// One request's run, as the backfill run is given it.
struct BackfillRunCall {
  std::optional<ai::WorkerConfig> worker;
  BackfillRequest request;
  std::shared_ptr<const ProjectLinkIndex> link_index;
  std::shared_ptr<const std::any> evidence;
  /// Each report replaces the status's backfill progress and shows the backfill phase.
  std::function<void(BackfillProgress)> progress;
  std::string intent_id;
  std::shared_ptr<ai::RuntimeHost> host;
  /// The start closure's result (the run keeps its tiers there for the record).
  std::any started;
};

/// What the finishing closure writes its project-backfill-run row from.
struct BackfillRunFinish {
  const BackfillRequest& request;
  std::string_view intent_id;
  /// The start closure's result.
  const std::any& started;
  /// The run's tier reports, or its error text ("Error: <message>" cut to 300 units).
  const std::expected<std::any, std::string>& run;
  const ProjectLinkIndex& link_index;
};

struct BackfillOperations {
  std::function<ProjectLinkIndex(core::KlRuntime&)> build_project_link_index = default_project_link_index;
  /// The claim evidence context every request of the loop shares, as a
  /// `std::shared_ptr<const ClaimEvidenceContext>`.
  std::function<std::any(core::KlRuntime&)> claim_evidence_context = [](core::KlRuntime& runtime) {
    return std::any(std::make_shared<const ClaimEvidenceContext>(::ovik_kl::d2::claim_evidence_context(runtime)));
  };
  /// Under the engine lock before a run (its start time and the like).
  std::function<std::any(core::KlRuntime&, const BackfillRequest&, std::string_view intent_id)>
      backfill_run_start_task;
  /// The run; the error is its own text (the driver makes the "Error: " text of it).
  std::function<boost::asio::awaitable<std::expected<std::any, std::string>>(BackfillRunCall)> backfill_run;
  /// Under the engine lock after a run: the project-backfill-run row.
  std::function<std::expected<void, std::string>(core::KlRuntime&, const BackfillRunFinish&)>
      backfill_run_finish_task;
};

/// Works the door's backfill queue off, one request at a time, oldest first; a request
/// that fails is recorded ("the search for '<program>' stopped: <error>", phase
/// backfill) and warned, and the loop goes on. The loop takes each request once: when it
/// ends, the requests that failed go back on the end of the queue for a later pass, each
/// with one more retry counted; one that fails again after `kBackfillRetryLimit` retries
/// is given up, its failure recorded as any other. True
/// when at least one run and its finishing write succeeded. Without a backfill run body
/// the queue is left alone. A stopped engine ends the loop with the requests not yet
/// taken still queued and the one under way put back after the failed ones.
boost::asio::awaitable<bool> follow_up_backfill(std::shared_ptr<ai::RuntimeHost> host,
                                                std::optional<ai::WorkerConfig> worker,
                                                std::shared_ptr<IngestDoor> door,
                                                std::optional<std::string> pass_id,
                                                const BackfillOperations& operations);

// ---------------------------------------------------------------------------------------
// Article refresh

/// What the candidate subjects are gathered and filtered from: the claim index of the
/// resolved live claims (subject slugs, object slugs, the represents relation's keys, each
/// in index order) and the other inputs of the refresh.
struct ArticleCandidateSources {
  std::vector<std::string> claim_subjects;
  std::vector<std::string> claim_objects;
  std::vector<std::string> represents;
  /// Slugs of the tracked projects, sorted for listing.
  std::vector<std::string> tracked_projects;
  /// The current subject-article rows.
  std::vector<core::fsl::SharedRow> article_rows;
  core::OrderedTextSet identity_markers;
  core::OrderedTextSet project_contacts;
  core::OrderedTextSet directory_markers;
  /// The identity-merge map: synonym to surviving slug.
  core::TextMap<std::string> merges;
};

/// The subjects to render, in UTF-16 code-unit order: every distinct non-empty slug of
/// the claim index, the tracked projects and the unretired article rows, less the
/// identity markers that are neither a tracked project, a project contact, a directory
/// marker nor merged into another slug.
std::vector<std::string> article_candidates(const ArticleCandidateSources& sources);

/// One subject's render.
struct SubjectArticleRender {
  std::any result;
  std::uint64_t failed_calls = 0;
};

struct ArticleOperations {
  /// Under the engine lock: the refresh's inputs, or the text of the write or read
  /// error that ends the refresh.
  std::function<std::expected<std::any, std::string>(core::KlRuntime&)> follow_up_inputs_task;
  /// Resolves the live claims' slugs, indexes them and lays out the candidate sources.
  std::function<ArticleCandidateSources(const std::any& inputs)> candidate_sources;
  /// One subject (index, slug) through the subject-article stage.
  std::function<boost::asio::awaitable<SubjectArticleRender>(ai::WorkerConfig, std::shared_ptr<ai::RuntimeHost>,
                                                             std::size_t index, std::string slug,
                                                             std::shared_ptr<const std::any> inputs)>
      subject_article_task;
  /// Applies the renders, in subject order, through the host; a ledger error ends the
  /// refresh.
  std::function<std::expected<void, std::string>(ai::RuntimeHost&, const std::any& inputs,
                                                 std::vector<SubjectArticleRender>&)>
      apply_subject_article_results;
};

/// Renders every candidate subject (bounded) and applies the results: the renders'
/// failed model calls, or the ledger error of the apply. Without the inputs or the
/// render body it does nothing (0).
boost::asio::awaitable<std::expected<std::uint64_t, std::string>> follow_up_article_refresh(
    std::shared_ptr<ai::RuntimeHost> host, ai::WorkerConfig worker, const ArticleOperations& operations);

}  // namespace ovik_kl::d2
