/*
 * Moves a project's claim links to another project by planning on an in-memory index and writing
 * afterwards. plan_project_merge ranks each moved link against the claim's other links and applies
 * every step to the index at once, so the next link sees the outcome. merge_project_into then
 * writes the marker and replays the steps in their order. The first failing write ends the run
 * with its error, at which point the index already reflects the whole plan.
 */
#include "kl/d2/projects/project_merge.hpp"

#include <algorithm>
#include <numeric>

#include "kl/core/boot.hpp"
#include "kl/core/fsl/log.hpp"
#include "kl/d2/projects/claim_project_linking.hpp"
#include "kl/d2/projects/key_builders.hpp"
#include "kl/d2/projects/project_records.hpp"
#include "kl/d2/rows/derived_rows.hpp"
#include "kl/js/utf16.hpp"

namespace ovik_kl::d2 {

namespace fsl = core::fsl;

namespace {

// A link key stands only in the list of its own claim (the index files every record
// under its `claim_ref`, one record per key), so removing it there is what
// `names_matching_text` does, without walking every claim for every step.
void drop_link_of_claim(ProjectLinkIndex& index, const ClaimProjectLink& link) {
  std::vector<ClaimProjectLink>* list = index.links.find(link.claim_ref);
  if (list == nullptr) return;
  std::erase_if(*list, [&](const ClaimProjectLink& held) { return held.key == link.key; });
  // A claim whose last link goes loses its entry as well, so a later lookup finds nothing instead
  // of an empty list.
  if (list->empty()) index.links.erase(link.claim_ref);
}

}  // namespace

std::vector<ClaimProjectLink> links_kept_by_merge(const ProjectLinkIndex& index, std::string_view claim,
                                                  std::string_view slug) {
  std::vector<ClaimProjectLink> kept;
  if (const std::vector<ClaimProjectLink>* held = index.links.find(claim)) {
    kept.reserve(held->size());
    for (const ClaimProjectLink& link : *held) {
      if (link.project_slug != slug) kept.push_back(link);
    }
  }
  return kept;
}

std::vector<MergeStep> plan_project_merge(ProjectLinkIndex& index, std::string_view fold, std::string_view keep) {
  // The links are copied out because the loop below adds to and erases from the same index, which
  // would leave references into it dangling. The reserve counts claims, not links, and is only a
  // hint.
  std::vector<ClaimProjectLink> moving;
  moving.reserve(index.links.size());
  for (const auto& [claim, links] : index.links.entries()) {
    for (const ClaimProjectLink& link : links) {
      if (link.project_slug == fold) moving.push_back(link);
    }
  }
  // The key order is taken over positions: sorting the records themselves would move
  // every link's strings and basis log n times, which costs more than the plan.
  std::vector<std::size_t> order(moving.size());
  // order holds positions in moving: for the keys b, a, c it becomes 1, 0, 2.
  std::iota(order.begin(), order.end(), std::size_t{0});
  std::ranges::stable_sort(order, [&moving](std::size_t a, std::size_t b) {
    return js::js_less(moving[a].key, moving[b].key);
  });

  std::vector<MergeStep> steps;
  steps.reserve(2 * moving.size());
  // Passed when the claim has no unlinked set. no_declines is passed for every link, which is how
  // declining verdicts stay out of the ranking.
  const core::OrderedTextSet no_unlinks;
  const core::OrderedTextMap<std::vector<std::string>> no_declines;
  for (const std::size_t at : order) {
    const ClaimProjectLink& old = moving[at];
    const std::string key = link_key(old.claim_ref, keep);
    // Starts as a full copy so that whatever is not reset below carries over. The retraction
    // fields are cleared because the new link has to stand, and the basis remembers which project
    // it came from.
    ClaimProjectLink moved = old;
    moved.key = key;
    moved.project_slug = std::string(keep);
    moved.basis["merged_from"] = fold;
    moved.retracted = false;
    moved.retracted_by.reset();
    moved.reason.reset();

    // The old link is left out so that it does not compete with its own replacement. The list is
    // taken afresh for each link because earlier steps may have changed the claim's links.
    const std::vector<ClaimProjectLink> current = links_kept_by_merge(index, old.claim_ref, fold);
    const core::OrderedTextSet* unlinked = index.unlinked.find(old.claim_ref);
    LinkDecision decision = link_outranks(moved, current, unlinked ? *unlinked : no_unlinks, no_declines);
    // If the moved link wins over one other link, the steps are: write the new link, retract the
    // other as "outranked", retract the old one as "merged". If it loses, only the last step
    // remains.
    if (decision.outcome == LinkOutcome::linked) {
      steps.push_back(MergeStep{MergeStep::Form::write, moved, {}, {}});
      group_record_by_key(index, moved);
      for (ClaimProjectLink& weaker : decision.displaced) {
        // The index entry has to be dropped before the step takes over weaker's strings, since the
        // lookup needs its claim and key.
        drop_link_of_claim(index, weaker);
        steps.push_back(MergeStep{MergeStep::Form::retract, std::move(weaker), key, "outranked"});
      }
    }
    // Outside the branch on purpose: the folded project gives up its link whether or not the moved
    // one was accepted.
    drop_link_of_claim(index, old);
    steps.push_back(MergeStep{MergeStep::Form::retract, old, key, "merged"});
  }
  return steps;
}

std::expected<std::size_t, core::GateError> merge_project_into(core::KlRuntime& runtime, std::string_view intent_id,
                                                               std::string_view fold, std::string_view keep,
                                                               ProjectLinkIndex* index) {
  if (fold == keep) return 0;
  const ProjectRecords records = project_markers_by_slug(runtime.log->index());
  const ProjectRecord* folded = records.find(fold);
  // Returning before the plan is made leaves a given index untouched when there is nothing to
  // merge.
  if (folded == nullptr || folded->merged_into) return 0;

  std::optional<ProjectLinkIndex> own;
  // own keeps a locally built index alive until the function returns; index then points to it or
  // to the caller's.
  if (index == nullptr) index = &own.emplace(build_project_link_index(runtime.log->index()));
  std::vector<MergeStep> steps = plan_project_merge(*index, fold, keep);

  RowDraft marker(project_key(fold), std::string(kProjectMarkerKind), std::string(intent_id),
                  fsl::Epistemic::inferred);
  marker.version = kProjectMarkerVersion;
  marker.payload = project_marker_payload(*folded);
  // The payload of an unmerged record has no such member, so it is appended last, behind
  // "excluded_terms"; its place enters the row's hash.
  marker.payload["merged_into"] = keep;
  marker.force = true;
  // The marker goes first: if it cannot be written, no link row has been touched.
  if (auto written = write_derived_row(runtime, std::move(marker)); !written) return std::unexpected(written.error());

  std::size_t written_links = 0;
  for (const MergeStep& step : steps) {
    if (step.form == MergeStep::Form::write) {
      auto written =
          write_claim_project_link(runtime, intent_id, step.link.key, claim_project_link_payload(step.link));
      if (!written) return std::unexpected(written.error());
      // Retractions are not counted, so the answer can be 0 although links were retired.
      ++written_links;
    } else {
      auto retracted = retract_claim_project_link(runtime, intent_id, step.link, step.reason, step.retracted_by);
      if (!retracted) return std::unexpected(retracted.error());
    }
  }
  return written_links;
}

}  // namespace ovik_kl::d2
