#pragma once
// What the backfill and the name sweep read about the live claims before they match a
// program's names: the live claim rows, each mail's Subject line and header addresses,
// and which claims are record facts (a claim of the kind a subject record holds, about
// a subject that has one). Gathered once per loop under one hold of the engine lock and
// only read afterwards; nothing here writes.

#include <string>
#include <vector>

#include "kl/core/fsl/derived_views.hpp"
#include "kl/core/fsl/row.hpp"
#include "kl/core/text_map.hpp"
#include "kl/d2/intake/header_addresses.hpp"

namespace ovik_kl::core {
struct KlRuntime;
}

namespace ovik_kl::d2 {

struct ClaimEvidenceContext {
  /// `live_entity_claims`, in its order (shared with every reader of that ledger state).
  core::fsl::SharedRowList live_claims;
  /// Artifact ref → the Subject line of its raw content ("" when none), one entry per
  /// artifact record, in their order.
  core::OrderedTextMap<std::string> subject_lines;
  /// Artifact ref → its header addresses, from every artifact-addresses row.
  AddressesByArtifact addresses;
  /// The keys of the live claims that are record facts (`is_contact_fact_about`), in
  /// live-claim order.
  core::OrderedTextSet record_fact_claims;
};

ClaimEvidenceContext claim_evidence_context(const core::KlRuntime& runtime);

}  // namespace ovik_kl::d2
