#pragma once
// The live claims grouped by the mail thread they cite, as the thread fold of the
// project links reads them: every claim sits under the thread key of its `cited_ref`
// (the ref itself for a mail without thread), with the flag that tells a record fact —
// a contact fact about a subject that has a record (`is_contact_fact_about`).

#include <string>
#include <string_view>
#include <vector>

#include "kl/core/fsl/row.hpp"
#include "kl/core/text_map.hpp"
#include "kl/d2/claims/contact_facts.hpp"

namespace ovik_kl::core {
struct KlRuntime;
}

namespace ovik_kl::d2 {

/// The merge map and every identity-marker slug ever stored, for `is_contact_fact_about`.
RecordIdentityIndex record_identity_index(const core::KlRuntime& runtime);

struct ThreadClaimItem {
  std::string claim_key;
  std::string asserted_at;
  bool record_fact = false;
};

struct ThreadClaimGroups {
  core::OrderedTextMap<std::vector<ThreadClaimItem>> threads;
  /// The project slugs `is_live_project` accepts, in project-marker order.
  core::OrderedTextSet live_projects;
};

ThreadClaimGroups thread_claim_groups(const core::KlRuntime& runtime);

}  // namespace ovik_kl::d2
