#include "kl/d2/follow_up/subject_claims.hpp"

#include <algorithm>
#include <utility>

#include "kl/js/utf16.hpp"

namespace ovik_kl::d2 {

std::vector<IndexedClaim> indexed_claims(std::span<const core::fsl::SharedRow> rows, const SlugResolver& resolve,
                                         const ClaimProjectLookup& projects_of, const ProjectFilter& keep_project) {
  std::vector<IndexedClaim> claims;
  claims.reserve(rows.size());
  for (const core::fsl::SharedRow& row : rows) {
    IndexedClaim claim;
    claim.key = core::fsl::row_field_text(*row, "_key");
    core::OrderedTextSet projects;
    if (projects_of) {
      for (std::string& project : projects_of(claim.key)) {
        if (!keep_project || keep_project(project)) projects.insert(project);
      }
    }
    claim.projects = projects.texts();
    std::sort(claim.projects.begin(), claim.projects.end(), js::js_less);
    claim.subject = resolve(core::fsl::row_field_text(*row, "subject_slug"));
    claim.holder = resolve(core::fsl::row_field_text(*row, "holder"));
    claim.object = resolve(core::fsl::row_field_text(*row, "object_slug"));
    claim.predicate_kind = core::fsl::row_field_text(*row, "predicate_kind");
    claim.row = row;
    claims.push_back(std::move(claim));
  }
  return claims;
}

}  // namespace ovik_kl::d2
