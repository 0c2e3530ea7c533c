#pragma once
// The current commitment set straight from the ledger, for the owner's commitment acts
// (which must find the commitment they answer) and the read stages; and the post-pass
// that names who recorded the owner's deciding act, which the served projection runs
// over its own assembly too.

#include <string>
#include <vector>

#include "kl/core/fsl/log.hpp"
#include "kl/core/text_map.hpp"
#include "kl/d2/commitments/commitments.hpp"

namespace ovik_kl::d2 {

/// Commitments by id, in ascending id order.
using CommitmentSet = core::OrderedTextMap<Commitment>;

/// The newest row of every entity-claim `_key` (all versions read alike), less retracted
/// claims and claims a live supersession names, sorted by `_key`. Shared with the ledger.
std::vector<core::fsl::SharedRow> commitment_claim_rows(const core::fsl::FslLog& log);

/// The commitments of the ledger: its identity merges and merge classes, the current
/// act rows, the live claims and the owner's identity slugs; no known identities and no
/// projects. Never fails on data.
CommitmentSet build_commitments(const core::fsl::FslLog& log);

/// Fills `authored_by` of every commitment the owner decided (accepted, or declined or
/// closed by the owner) from the dispatch trace of the deciding act row's intent.
void resolve_commitment_act_refs(std::vector<Commitment>& commitments, const core::fsl::FslLog& log);

}  // namespace ovik_kl::d2
