#pragma once
// The live claims grouped by the mail thread they cite, as the thread fold of the
// project links reads them: every claim sits under the thread key of its `cited_ref`
// (the ref itself for a mail without thread), with the flag that tells a record fact —
// a claim of the kind a subject record holds, about a subject that has one.

#include <string>
#include <string_view>
#include <vector>

#include "kl/core/fsl/row.hpp"
#include "kl/core/text_map.hpp"
#include "kl/d2/text/vocab_fold.hpp"

namespace ovik_kl::core {
struct KlRuntime;
}

namespace ovik_kl::d2 {

/// Artifact ref → thread key over the current envelope rows that carry both; a ref met
/// again keeps its first position and takes the later thread.
core::OrderedTextMap<std::string> thread_of_artifact(const core::KlRuntime& runtime);

/// The identities a subject record can exist for: the identity merge map and the slug of
/// every identity-marker row ever stored.
struct RecordIdentityIndex {
  VocabFold merges;
  core::OrderedTextSet slugs;
};

RecordIdentityIndex record_identity_index(const core::KlRuntime& runtime);

/// "represents", "member-of", or an "attribute" named "role", "title", "phone", "email",
/// "address" or "location", whose `subject_slug` (through the merges) has a record.
bool claim_fact_kind(const RecordIdentityIndex& identities, const core::fsl::Row& claim);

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
