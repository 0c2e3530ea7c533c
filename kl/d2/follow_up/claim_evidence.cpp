/*
 * Gathers, in one read-only pass over the ledger, the lookup tables for matching names against
 * live claims, and hands them back as one value.
 */
#include "kl/d2/follow_up/claim_evidence.hpp"

#include "kl/core/boot.hpp"
#include "kl/core/fsl/index.hpp"
#include "kl/d2/claims/claim_folding.hpp"
#include "kl/d2/follow_up/thread_claim_groups.hpp"
#include "kl/d2/intake/addresses.hpp"
#include "kl/d2/read/read_preparation.hpp"
#include "kl/d2/text/mail_text.hpp"

namespace ovik_kl::d2 {

namespace fsl = core::fsl;

ClaimEvidenceContext claim_evidence_context(const core::KlRuntime& runtime) {
  const std::vector<fsl::SharedRow> address_rows = fsl::rows_of_schema(runtime.log->index(), kAddressesKind);

  ClaimEvidenceContext context;
  context.live_claims = live_entity_claims(runtime);
  {
    // The identity index serves only the record-fact test; it is not kept.
    const RecordIdentityIndex identities = record_identity_index(runtime);
    // Walks the list already stored in the context, so every key in the set belongs to a claim in
    // `live_claims`. Building the index once outside the loop spares rebuilding it for each claim.
    for (const fsl::SharedRow& claim : context.live_claims) {
      if (is_contact_fact_about(identities, *claim)) context.record_fact_claims.insert(fsl::row_field_text(*claim, "_key"));
    }
  }
  for (const ArtifactRecord& artifact : artifact_rows(*runtime.log)) {
    context.subject_lines.put(artifact.key, subject_line(artifact.raw_content));
  }
  context.addresses = addresses_by_artifact(address_rows);
  return context;
}

}  // namespace ovik_kl::d2
