/*
 * Reads the live claims and the projects out of the log into one ThreadClaimGroups and writes
 * nothing. The artifact-to-thread map and the identity index are built once, before the walk over
 * the claims, so that each claim costs look-ups and not another read of the log.
 */
#include "kl/d2/follow_up/thread_claim_groups.hpp"

#include <optional>

#include <boost/json/object.hpp>

#include "kl/core/boot.hpp"
#include "kl/core/fsl/index.hpp"
#include "kl/d2/claims/claim_folding.hpp"
#include "kl/d2/identity/identity_merges.hpp"
#include "kl/d2/intake/envelope_index.hpp"
#include "kl/d2/projects/project_records.hpp"
#include "kl/d2/rows/reader_filters.hpp"

namespace ovik_kl::d2 {

namespace fsl = core::fsl;

RecordIdentityIndex record_identity_index(const core::KlRuntime& runtime) {
  return RecordIdentityIndex{load_identity_merges(*runtime.log),
                             row_slug_set(fsl::rows_of_schema(runtime.log->index(), "identity-marker"))};
}

ThreadClaimGroups thread_claim_groups(const core::KlRuntime& runtime) {
  const core::OrderedTextMap<std::string> threads = thread_of_artifact(*runtime.log);
  const RecordIdentityIndex identities = record_identity_index(runtime);
  ThreadClaimGroups groups;
  for (const fsl::SharedRow& claim : live_entity_claims(runtime)) {
    const std::string cited = fsl::row_field_text(*claim, "cited_ref");
    const std::string* thread = threads.find(cited);
    // The slot is made on first use, so claims that cite different mails of one thread meet in one
    // list, in the order the live claims come.
    groups.threads.slot(thread != nullptr ? *thread : cited)
        .push_back(ThreadClaimItem{fsl::row_field_text(*claim, "_key"), fsl::row_field_text(*claim, "asserted_at"),
                                   is_contact_fact_about(identities, *claim)});
  }
  const ProjectRecords projects = project_markers_by_slug(runtime.log->index());
  for (const auto& [slug, record] : projects.entries()) {
    // Liveness is judged against the whole set of records, so the projection must be complete
    // before this loop.
    if (is_live_project(projects, slug)) groups.live_projects.insert(slug);
  }
  return groups;
}

}  // namespace ovik_kl::d2
