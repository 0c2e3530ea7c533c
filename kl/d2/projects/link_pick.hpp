#pragma once
// The one link a claim is filed under when several candidates stand: only links to a
// live project count, the strongest evidence rank wins, and among equals the smaller
// link key. Every reader that shows a claim under one project asks this, so a claim is
// never shown under two different projects by two views.

#include <optional>
#include <span>

#include "kl/d2/projects/claim_project_links.hpp"
#include "kl/d2/projects/project_records.hpp"

namespace ovik_kl::d2 {

/// A copy of the first candidate whose project is live, ordered by `link_rule_rank`
/// (when both links have one and the ranks differ) and then by `_key` in UTF-16 order;
/// nothing when no candidate's project is live.
std::optional<ClaimProjectLink> pick_first_candidate(std::span<const ClaimProjectLink> candidates,
                                                     const ProjectRecords& projects);

}  // namespace ovik_kl::d2
