#pragma once
// The backfill judge: which mail threads a model may read for one program (two candidate
// lists, the anchored threads and the threads that share their people), which claims of
// each still need a verdict, how threads are grouped into calls, the call itself and
// what its answer writes. A "belongs" answer stands only with a quote found in the
// thread and becomes a link through the one link writer; a "declined" answer becomes a
// claim-project-verdict row keyed by the basis hash, so the same claim is not shown
// again while the program's wordings and the thread's claims stay as they were.
//
// Ledger work runs in runtime-host steps; the model is asked between them, never under
// the engine lock. The run's link index has its own lock, which nests inside the engine
// lock and is held per unit in the plan and around each link application.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>

#include "kl/ai/extraction.hpp"
#include "kl/ai/host.hpp"
#include "kl/ai/worker.hpp"
#include "kl/core/gate.hpp"
#include "kl/core/text_map.hpp"
#include "kl/d2/claims/prompts.hpp"
#include "kl/d2/follow_up/claim_evidence.hpp"
#include "kl/d2/projects/claim_project_links.hpp"
#include "kl/d2/rows/abstentions.hpp"
#include "kl/d2/text/judge_thread_items.hpp"

namespace ovik_kl::core {
struct KlRuntime;
}

namespace ovik_kl::d2 {

inline constexpr std::size_t kThreadUnitCap = 100;
inline constexpr std::size_t kRecallUnitCap = 200;
/// A batch closes once its estimate (a quarter token per UTF-16 unit) passes this.
inline constexpr double kJudgeBatchTokens = 12000;
inline constexpr std::size_t kJudgeBatchThreads = 8;
/// Threads with fewer claim keys than this show their last mails.
inline constexpr std::size_t kMailClaimLimit = 3;
inline constexpr std::size_t kJudgeMailUnits = 6000;
inline constexpr std::size_t kJudgeQuoteMinUnits = 16;
inline constexpr std::size_t kJudgeWhyUnits = 300;

/// The run's link index and the lock that guards it; the lock nests inside the engine
/// lock, never the other way round.
struct SharedLinkIndex {
  std::mutex mutex;
  ProjectLinkIndex index;
};

/// One candidate thread.
struct JudgeUnit {
  std::string thread_key;
  std::vector<std::string> mails;
  /// Sorted in UTF-16 code-unit order.
  std::vector<std::string> claim_keys;
  /// 0: the thread tier (an anchored thread); 1: the recall tier.
  std::uint8_t list = 0;
  bool operator==(const JudgeUnit&) const = default;
};

struct BackfillCandidates {
  std::vector<JudgeUnit> thread_units;
  std::uint64_t thread_truncated = 0;
  std::vector<JudgeUnit> recall_units;
  std::uint64_t recall_truncated = 0;
};

/// A live claim as the judge is shown it.
struct JudgeClaimText {
  std::string value;
  std::string cited_quote;
  std::string cited_ref;
};

/// What every step of the judge knows of the program and the run.
struct JudgeContext {
  std::string slug;
  std::string label;
  std::string description;
  /// Sorted in UTF-16 code-unit order.
  std::vector<std::string> aliases;
  std::string card;
  /// Every live claim by key.
  core::TextMap<JudgeClaimText> claims;
  std::shared_ptr<SharedLinkIndex> links;
  std::string intent_id;
  std::uint64_t run_number = 0;
};

/// Claim key → the basis hashes it was declined under, for one program.
using DeclinedVerdictHashes = core::OrderedTextMap<core::OrderedTextSet>;

/// The two candidate lists of the program, each ordered newest thread first and capped.
/// A thread is anchored when one of its claims is linked to the program by a "term",
/// "read", "authored" or "name-match" link; a recall thread shares at least two
/// participants (the owner's addresses left out) with the anchored threads.
BackfillCandidates gather_backfill_candidates(const core::KlRuntime& runtime, std::string_view slug,
                                              const ProjectLinkIndex& links, const ClaimEvidenceContext& evidence);

/// The program's current "declined" verdicts that carry a basis hash.
DeclinedVerdictHashes declined_verdict_hashes(const core::KlRuntime& runtime, std::string_view slug);

/// The text the basis hash is taken over: [{aliases, description, label, slug}, claim
/// keys] as compact JSON with sorted keys. The card and the claims' texts are not in it.
std::string basis_text(const JudgeContext& context, std::span<const std::string> claim_keys);
/// SHA-256 of `basis_text`, 64 lower-case hex digits.
std::string basis_hash(const JudgeContext& context, std::span<const std::string> claim_keys);

/// The units to judge again in a run for a new alias: those holding a fresh claim, or a
/// claim declined under another basis than the unit's own.
std::vector<JudgeUnit> filter_units_to_rejudge(const JudgeContext& context, std::vector<JudgeUnit> units,
                                               const core::OrderedTextSet& fresh_claims,
                                               const DeclinedVerdictHashes& declined);

/// The system text of every backfill judge call.
std::string_view backfill_judge_system_text();

/// The prompt over the thread items, numbered from 1 in the order given.
PromptTexts program_claims_prompt(const JudgeContext& context, std::span<const JudgeThreadItem> threads);

/// One thread to judge.
struct JudgePlanEntry {
  JudgeUnit unit;
  core::OrderedTextSet kept;
  std::string basis_hash;
  JudgeThreadItem item;
  std::string grounding;
};

/// The counters of a tier that the plan adds to.
struct PlanTally {
  std::uint64_t candidates = 0;
  std::uint64_t declined = 0;
  std::uint64_t failed = 0;
};

/// The thread item of a unit: the first mail's subject, the kept claims, and for a
/// thread of fewer than three claim keys its last three mails (6000 units at most).
JudgeThreadItem judge_thread_item(const core::KlRuntime& runtime, const JudgeUnit& unit,
                                  const core::OrderedTextSet& kept, const JudgeContext& context);

/// Under the engine lock: the plan entries of one tier's units. A thread whose own prompt
/// does not fit the reading budget is not planned: its claims count as failed and an
/// over-size abstention is recorded; the error of that write ends the plan.
std::expected<std::vector<JudgePlanEntry>, core::GateError> backfill_judge_plan(core::KlRuntime& runtime,
                                                                               std::span<const JudgeUnit> units,
                                                                               const JudgeContext& context,
                                                                               std::string_view worker_provider,
                                                                               PlanTally& tally);

/// Batches of plan-entry indexes: at most 8 threads, closed before an entry that would
/// take the batch's prompt estimate past 12000 tokens. Reads no ledger.
std::vector<std::vector<std::size_t>> batch_judge_threads(std::span<const JudgePlanEntry> entries,
                                                          const JudgeContext& context);

/// Where the quote stands: the claim's cited mail, else the first other mail of the
/// thread whose raw content holds it; the claim's own reference with [0, 0] otherwise.
struct QuoteLocation {
  std::string cited_ref;
  std::size_t start = 0;
  std::size_t end = 0;
};
QuoteLocation locate_quote_in_thread(const core::KlRuntime& runtime, std::string_view quote,
                                     const JudgePlanEntry& entry, std::string_view first_ref);

/// What one answer is applied with.
struct VerdictStep {
  const boost::json::value& answer;
  /// Claim key → index of its plan entry, for the batch's kept claims.
  const core::TextMap<std::size_t>& claim_entries;
  std::span<const JudgePlanEntry> entries;
  JudgeTally& tally;
  const JudgeContext& context;
  std::uint32_t tier = 2;
  std::string_view trace_ref;
  std::string_view rule;
};

/// Under the engine lock: links the grounded "belongs" claims (forced past earlier
/// declines) and records the "declined" ones. The first write error ends it.
std::expected<void, core::GateError> apply_backfill_verdicts(core::KlRuntime& runtime, const VerdictStep& step);

/// A tier's shared progress: the done count behind its lock, the total and the hook.
struct JudgeProgress {
  std::mutex mutex;
  std::uint64_t done = 0;
  std::uint64_t total = 0;
  std::function<void(std::uint64_t done, std::uint64_t total)> hook;
  /// Adds to the done count and reports it.
  void advance(std::uint64_t by);
};

struct JudgeBatchTask {
  std::vector<std::size_t> batch;
  std::shared_ptr<const std::vector<JudgePlanEntry>> entries;
  std::shared_ptr<const JudgeContext> context;
  std::uint32_t tier = 2;
  std::string rule;
  std::size_t batch_index = 0;
  std::shared_ptr<ai::RuntimeHost> host;
  ai::WorkerConfig worker;
  std::shared_ptr<JudgeProgress> progress;
};

/// "d2-backfill-judge-<slug>-<run>-<tier>-<batch>".
std::string backfill_judge_prompt_id(std::string_view slug, std::uint64_t run_number, std::uint32_t tier,
                                     std::size_t batch_index);

/// The model-call intent of one batch: stage "d2-backfill-judge-0001", the batch's prompt
/// id, operation "d2.backfill.judge" and the metadata "slug", "tier", "threads", in that
/// order.
ai::ModelCallRequest backfill_judge_request(std::string_view slug, std::uint64_t run_number, std::uint32_t tier,
                                            std::size_t batch_index, std::size_t threads);

/// The malformed-output abstention of a judge answer without JSON, for the program
/// "project:<slug>": "the judge answered without JSON (got <cut answer>); <n> claims stay
/// unjudged". It is recorded without a retry row.
Abstention judge_without_json_abstention(std::string_view slug, std::string_view cut_answer, std::uint64_t claims,
                                         std::string_view worker_provider);

/// One model call for a batch and its verdicts. A failed call or an answer without JSON
/// counts the batch's claims as failed and is no error; the error is that of a ledger
/// step. Progress advances by the batch's threads whatever the outcome.
boost::asio::awaitable<std::expected<JudgeTally, std::string>> judge_backfill_batch(JudgeBatchTask task);

}  // namespace ovik_kl::d2
