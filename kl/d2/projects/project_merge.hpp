#pragma once
// Folding one project into another. The folded project F keeps its record, marked with
// `merged_into` T, so every slug resolves to T; its claim links move: each is made again
// as a link to T under the ordinary link ranks and the old one is retracted as
// "merged". The plan is worked out first, against an index that it keeps current, so a
// later link of a claim is decided against what the earlier steps did.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kl/core/gate.hpp"
#include "kl/d2/projects/claim_project_links.hpp"

namespace ovik_kl::core {
struct KlRuntime;
}

namespace ovik_kl::d2 {

/// One step of a merge plan: write `link` as a new link row, or retract it with
/// `reason` ("outranked" or "merged") and `retracted_by`.
struct MergeStep {
  enum class Form : std::uint8_t { write = 0, retract = 1 };
  Form form = Form::write;
  ClaimProjectLink link;
  std::string retracted_by;
  std::string reason;
  bool operator==(const MergeStep&) const = default;
};

/// The claim's links in the index, in order, less those to `slug`; none when the claim
/// has no links.
std::vector<ClaimProjectLink> links_kept_by_merge(const ProjectLinkIndex& index, std::string_view claim,
                                                  std::string_view slug);

/// The steps, in writing order, that move every link of `fold` to `keep`; `index` is
/// changed as the steps would change the ledger. Declining verdicts never block a merge.
std::vector<MergeStep> plan_project_merge(ProjectLinkIndex& index, std::string_view fold, std::string_view keep);

/// Marks `fold` merged into `keep` (an inferred marker row) and carries out the plan;
/// answers the number of link rows written. Merging a project into itself, one not on
/// file or one merged already writes nothing and answers 0. The index is built when none
/// is given; a given one is changed in place.
std::expected<std::size_t, core::GateError> merge_project_into(core::KlRuntime& runtime, std::string_view intent_id,
                                                               std::string_view fold, std::string_view keep,
                                                               ProjectLinkIndex* index);

}  // namespace ovik_kl::d2
