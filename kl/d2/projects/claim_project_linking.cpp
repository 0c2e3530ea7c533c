/*
 * Decides whether a claim may be filed under a project and writes the rows that follow from the
 * decision. The decision itself is a function of its arguments alone; the applying function
 * gathers those from the index, writes the link row, supersedes the declining verdicts and then
 * retracts the displaced links. A lower rank number means stronger evidence. The new link enters
 * the index only after its row has been written, so a refusal or a failure of that first write
 * leaves a caller's index as it was.
 */
#include "kl/d2/projects/claim_project_linking.hpp"

#include <algorithm>

#include "kl/core/boot.hpp"
#include "kl/core/fsl/field_readings.hpp"
#include "kl/core/fsl/index.hpp"
#include "kl/core/fsl/log.hpp"
#include "kl/d2/projects/key_builders.hpp"

namespace ovik_kl::d2 {

namespace fsl = core::fsl;

namespace {

// Links of this rank number or above are stopped by a declining verdict; ranks 0 and 1 and links
// without a rank pass it.
constexpr int kTermRank = 2;

}  // namespace

// The tests run from the owner's unlink through declining verdicts and the same project to other
// projects, and the first that fails decides. With rank 1 against other projects held at 1 and 3,
// the link is made and only the 3 is displaced; against one held at 0 it is outranked. A link
// without a rank skips the rank tests and displaces nothing.
LinkDecision link_outranks(const ClaimProjectLink& link, const std::vector<ClaimProjectLink>& current,
                           const core::OrderedTextSet& unlinked,
                           const core::OrderedTextMap<std::vector<std::string>>& declined) {
  if (link.rule != kAuthoredLinkRule && unlinked.contains(link.project_slug)) return {LinkOutcome::refused, {}};
  const std::optional<int> rank = link_rule_rank(link);
  if (rank && *rank >= kTermRank && declined.find(link.project_slug) != nullptr) return {LinkOutcome::refused, {}};

  // Missing ranks are kept as empty entries, because the check below has to see them.
  std::vector<std::optional<int>> same;
  std::vector<const ClaimProjectLink*> others;
  for (const ClaimProjectLink& held : current) {
    if (held.project_slug == link.project_slug) {
      same.push_back(link_rule_rank(held));
    } else {
      others.push_back(&held);
    }
  }
  // A link of the same project without a rank lifts this check for the whole claim.
  if (!same.empty() && rank && std::ranges::all_of(same, [](const std::optional<int>& r) { return r.has_value(); })) {
    // The first star reads the iterator, the second the optional; both hold a value because the
    // list is not empty and each entry has a rank. An equal rank refuses too, so the same evidence
    // is not filed twice.
    int smallest = **std::ranges::min_element(same, [](const auto& a, const auto& b) { return *a < *b; });
    if (smallest <= *rank) return {LinkOutcome::refused, {}};
  }
  // Strictly smaller, so equally strong links to different projects stand side by side.
  if (rank && std::ranges::any_of(others, [&](const ClaimProjectLink* held) {
        std::optional<int> r = link_rule_rank(*held);
        return r && *r < *rank;
      })) {
    return {LinkOutcome::outranked, {}};
  }
  LinkDecision decision{LinkOutcome::linked, {}};
  if (rank) {
    for (const ClaimProjectLink* held : others) {
      std::optional<int> r = link_rule_rank(*held);
      if (r && *r > *rank) decision.displaced.push_back(*held);
    }
  }
  return decision;
}

fsl::Epistemic link_rule_epistemic(std::string_view rule) {
  if (rule == kAuthoredLinkRule) return fsl::Epistemic::observed;
  if (rule == "read/v1" || rule.starts_with("judge")) return fsl::Epistemic::inferred;
  return fsl::Epistemic::derived;
}

DerivedWrite write_claim_project_link(core::KlRuntime& runtime, std::string_view intent_id, std::string key,
                                      json::object payload) {
  // Read before the payload is moved into the draft.
  std::string rule = fsl::row_field_text(payload, "rule");
  RowDraft draft(std::move(key), std::string(kClaimProjectLinkKind), std::string(intent_id),
                 link_rule_epistemic(rule));
  draft.payload = std::move(payload);
  draft.force = true;
  return write_derived_row(runtime, std::move(draft));
}

std::expected<bool, core::GateError> retract_claim_project_link(core::KlRuntime& runtime, std::string_view intent_id,
                                                                const ClaimProjectLink& link, std::string_view reason,
                                                                std::optional<std::string_view> retracted_by) {
  auto rows = runtime.log->index().rows_for_key(link.key);
  if (rows.empty()) return false;
  fsl::RowView newest = *rows.back();
  if (fsl::row_field_is_true(newest, "retracted")) return false;
  // Rebuilt from the newest row, so the retraction repeats what the log holds; of the link passed
  // in, only the key is used.
  ClaimProjectLink stored = parse_claim_project_link(newest);
  auto written =
      write_claim_project_link(runtime, intent_id, link.key, link_retraction_payload(stored, reason, retracted_by));
  if (!written) return std::unexpected(written.error());
  return true;
}

std::expected<LinkOutcome, core::GateError> apply_claim_project_link(core::KlRuntime& runtime,
                                                                     std::string_view intent_id,
                                                                     const ClaimProjectLink& link,
                                                                     ProjectLinkIndex* index, bool ignore_declined) {
  const std::string key = link_key(link.claim_ref, link.project_slug);
  std::optional<ProjectLinkIndex> own;
  if (index == nullptr) index = &own.emplace(build_project_link_index(runtime.log->index()));

  std::vector<ClaimProjectLink> current = map_get_cloned_list(index->links, link.claim_ref);
  // Copied before the index changes: an authored link makes group_record_by_key erase this entry,
  // and the loop below still needs the keys.
  std::vector<std::string> verdicts = declined_for(*index, link.claim_ref, link.project_slug);
  core::OrderedTextMap<std::vector<std::string>> declined;
  // Ignoring the verdicts only keeps them out of the decision; those collected above are still
  // superseded.
  if (!ignore_declined) declined = declined_of_claim(*index, link.claim_ref);
  core::OrderedTextSet unlinked;
  if (const core::OrderedTextSet* held = index->unlinked.find(link.claim_ref)) unlinked = *held;

  LinkDecision decision = link_outranks(link, current, unlinked, declined);
  if (decision.outcome != LinkOutcome::linked) return decision.outcome;

  ClaimProjectLink stored = link;
  stored.key = key;
  stored.retracted = false;
  stored.retracted_by.reset();
  stored.reason.reset();
  if (auto written = write_claim_project_link(runtime, intent_id, key, claim_project_link_payload(stored)); !written) {
    return std::unexpected(written.error());
  }
  group_record_by_key(*index, stored);

  for (const std::string& verdict_key : verdicts) {
    auto rows = runtime.log->index().rows_for_key(verdict_key);
    // The newest row is read again, so a verdict that has changed since the index was built is
    // left alone.
    if (rows.empty() || fsl::row_field_text(*rows.back(), "verdict") != "declined") continue;
    RowDraft draft(verdict_key, std::string(kClaimProjectVerdictKind), std::string(intent_id),
                   fsl::Epistemic::derived);
    draft.payload = claim_project_link_view(*rows.back(), key);
    draft.force = true;
    if (auto written = write_derived_row(runtime, std::move(draft)); !written) return std::unexpected(written.error());
  }
  if (auto* of_claim = index->declined.find(link.claim_ref)) of_claim->erase(link.project_slug);

  for (const ClaimProjectLink& weaker : decision.displaced) {
    auto retracted = retract_claim_project_link(runtime, intent_id, weaker, "outranked", key);
    if (!retracted) return std::unexpected(retracted.error());
    if (*retracted) names_matching_text(*index, weaker.key);
  }
  return LinkOutcome::linked;
}

}  // namespace ovik_kl::d2
