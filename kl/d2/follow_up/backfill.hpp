#pragma once
// The backfill run: when a program is tracked, gains an alias or comes from an accepted
// suggestion, the claims already on the ledger are searched for those that belong to
// it, cheapest first. Name-match links every claim whose value, quote, mail subject or
// mail heading names the program; pair follows those links to their paired claims; then,
// with a model, the backfill judge reads the anchored threads and the threads that share
// their people. Every tier reports a `TierReport`; the follow-ups write the run's
// project-backfill-run record from them, whether the run finished or not.

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include "kl/ai/host.hpp"
#include "kl/ai/worker.hpp"
#include "kl/core/gate.hpp"
#include "kl/core/text_map.hpp"
#include "kl/d2/follow_up/backfill_judge.hpp"
#include "kl/d2/follow_up/claim_evidence.hpp"
#include "kl/d2/follow_up/follow_up_pass.hpp"
#include "kl/d2/follow_up/follow_up_phases.hpp"
#include "kl/d2/projects/claim_project_links.hpp"
#include "kl/d2/projects/project_records.hpp"
#include "kl/d2/rows/derived_rows.hpp"

namespace ovik_kl::core {
struct KlRuntime;
}

namespace ovik_kl::d2 {

inline constexpr std::string_view kProjectBackfillRunKind = "project-backfill-run";
inline constexpr std::string_view kNameMatchRule = "name-match/v1";
inline constexpr std::string_view kJudgeThreadRule = "judge-thread/v1";
inline constexpr std::string_view kJudgeRecallRule = "judge-recall/v1";

/// One text that names a program.
struct NameTerm {
  std::string text;
  double confidence = 1;
  AliasKind kind = AliasKind::name;
  bool operator==(const NameTerm&) const = default;
};

/// The label (confidence 1, a name), then every alias as recorded.
std::vector<NameTerm> program_name_terms(const ProjectRecord& record);

/// What one tier did.
struct TierReport {
  std::string rule;
  std::uint64_t candidates = 0;
  std::uint64_t linked = 0;
  std::uint64_t declined = 0;
  std::uint64_t outranked = 0;
  std::uint64_t failed = 0;
  std::uint64_t model_calls = 0;
  std::uint64_t input_tokens = 0;
  std::optional<std::uint64_t> truncated;
  bool operator==(const TierReport&) const = default;
};

/// {rule, candidates, linked, declined, outranked, failed, model_calls, input_tokens},
/// then "truncated" only when it is not 0.
boost::json::object serialize_tier_report(const TierReport& report);
boost::json::array serialize_tier_reports(const std::vector<TierReport>& reports);

struct NameMatchOutcome {
  std::vector<std::string> linked_claims;
  std::uint64_t candidates = 0;
  std::uint64_t linked = 0;
  std::uint64_t declined = 0;
  std::uint64_t outranked = 0;
  std::uint64_t pair_candidates = 0;
  std::uint64_t pair_linked = 0;
};

/// Claim key → the claims paired with it (symmetric, never itself).
using ClaimPairs = core::OrderedTextMap<core::OrderedTextSet>;

void add_pair(ClaimPairs& pairs, std::string_view a, std::string_view b);
/// The claim's value, object_slug and cited_ref joined by U+0000.
std::string pair_key(core::fsl::RowView claim);
/// Claims sharing a non-blank `attributes.row` text; a due claim and the first
/// commits-to claim with its pair key. Without claims the live entity claims are read.
ClaimPairs claim_pairs(const core::KlRuntime& runtime, const std::vector<core::fsl::SharedRow>* claims = nullptr);

/// Whether the term is searched: its letters-and-digits form holds an ASCII letter. A
/// term without one is logged (info) and skipped.
bool term_has_letter(std::string_view slug, std::string_view term);

/// The "pair/v1" links of the source link's paired claims; the number that stood.
std::expected<std::uint64_t, core::GateError> link_claim_pairs(core::KlRuntime& runtime, std::string_view intent_id,
                                                              const ClaimProjectLink& source, const ClaimPairs& pairs,
                                                              ProjectLinkIndex& links);

/// Links every live claim that one of the terms names (value, quote, subject line unless
/// it is a record fact, or the mail heading above its quote), then its paired claims.
/// The first write error is returned; the links before it stay.
std::expected<NameMatchOutcome, core::GateError> link_by_name_match(core::KlRuntime& runtime,
                                                                    std::string_view intent_id, std::string_view slug,
                                                                    const std::vector<NameTerm>& terms,
                                                                    ProjectLinkIndex* links = nullptr,
                                                                    const ClaimEvidenceContext* evidence = nullptr);

/// The ingest follow-ups' name sweep: the subject-line name matches of record facts are
/// retracted, then every tracked, unmerged project (by slug) has its label and aliases
/// matched again; the counts are the projects matched and the links, candidates and pair
/// links added up over them. The first write error stops the sweep; links before it stay.
std::expected<NameSweepCounts, core::GateError> name_sweep(core::KlRuntime& runtime, std::string_view intent_id,
                                                           ProjectLinkIndex& index,
                                                           const ClaimEvidenceContext* evidence = nullptr);

/// Writes the run's project-backfill-run row under "d2:backfill-run:<slug>:<run>";
/// `error` is the full "Error: …" text, already cut.
DerivedWrite write_backfill_run_row(core::KlRuntime& runtime, std::string_view slug, std::string_view trigger,
                                    std::string_view started_at, const std::vector<TierReport>& tiers,
                                    const std::optional<std::string>& error, std::uint64_t run_number,
                                    std::string_view intent_id);

/// What one run shares with the follow-ups: made before the run, read when its record
/// is written.
struct BackfillRunState {
  std::string started_at;
  std::uint64_t run_number = 1;
  /// The run's link index, built fresh for the run so earlier runs' links count.
  std::shared_ptr<SharedLinkIndex> links;
  /// The tiers that finished, in order; kept also when the run fails.
  std::vector<TierReport> tiers;
};

/// The run for one request. Ledger work goes through the host, one closure per step;
/// the judge tiers run only with a worker. The error is that of the step that failed.
boost::asio::awaitable<std::expected<void, std::string>> backfill_run(
    std::shared_ptr<ai::RuntimeHost> host, std::string intent_id, std::optional<ai::WorkerConfig> worker,
    BackfillRequest request, std::shared_ptr<const ClaimEvidenceContext> evidence,
    std::function<void(std::string_view rule, std::uint64_t done, std::uint64_t total)> progress,
    std::shared_ptr<BackfillRunState> state);

/// The unjudged claims of the run's tiers (their failed counts summed): a run that
/// leaves any is not a finished search.
std::uint64_t unjudged_claims(const std::vector<TierReport>& tiers);

/// The follow-ups' backfill bodies: start (run number, start time, link index), run, and
/// the record. A run that left claims unjudged writes its record and then reports the
/// failure, so the request goes back on the queue.
BackfillOperations backfill_operations();

}  // namespace ovik_kl::d2
