/*
 * Reads the current project records, moves the tracked and unmerged ones out of that local map
 * into a list, and orders the list by slug, so the result does not depend on ledger order.
 */
#include "kl/d2/projects/project_listing.hpp"

#include <algorithm>

#include "kl/js/utf16.hpp"

namespace ovik_kl::d2 {

std::vector<ProjectRecord> sorted_projects(const core::fsl::FslIndex& index) {
  std::vector<ProjectRecord> listed;
  ProjectRecords records = project_markers_by_slug(index);
  for (auto& [slug, record] : records.entries()) {
    if (record.status == ProjectStatus::tracked && !record.merged_into) listed.push_back(std::move(record));
  }
  std::stable_sort(listed.begin(), listed.end(),
                   [](const ProjectRecord& a, const ProjectRecord& b) { return js::js_less(a.slug, b.slug); });
  return listed;
}

}  // namespace ovik_kl::d2
