#pragma once
// The owner's live project list as the backfill and the listing surfaces see it: the
// tracked projects that were not merged away, in slug order.

#include <vector>

#include "kl/core/fsl/index.hpp"
#include "kl/d2/projects/project_records.hpp"

namespace ovik_kl::d2 {

/// The records whose status is tracked and that carry no `merged_into`, sorted by slug in
/// UTF-16 code-unit order.
std::vector<ProjectRecord> sorted_projects(const core::fsl::FslIndex& index);

}  // namespace ovik_kl::d2
