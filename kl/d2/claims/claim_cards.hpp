#pragma once
// The two fingerprints of a commitment claim, and the extraction record that carries one.
// A later pass compares a stored fingerprint with the one computed now to tell whether
// the claim changed since it was extracted or since its roles were reviewed: the claim
// card (the people with their identities, the value, the kind, the settledness) for the
// role review, the extraction fingerprint (the parties and eight claim fields) for the
// "commitment-extraction" row. Identities are folded through the merge map the caller
// passes, so a merge made after the review makes the card differ.

#include <expected>
#include <functional>
#include <string>
#include <string_view>

#include "kl/core/fsl/index.hpp"
#include "kl/core/fsl/row.hpp"
#include "kl/core/gate.hpp"
#include "kl/d2/text/vocab_fold.hpp"

namespace ovik_kl::core {
struct KlRuntime;
}

namespace ovik_kl::d2 {

/// The canonical text of {people: the persons of `subject_slug`, `object_slug` and
/// `holder` ({raw: the field's text, slug: its identity through the merge map, label:
/// the identity row's label or null, aliases and handles: the row's, sorted by text, []
/// when none}), value, kind, settledness, cited_ref, cited_quote}: a commitment
/// rewritten with a new citation gets a new card.
std::string claim_card(const core::fsl::FslIndex& index, const VocabFold& merges, core::fsl::RowView claim);

/// The canonical text of {parties: the same three as {slug, label, entity_kind} (each
/// null when the identity has no row or the row no such member), claim:
/// subject_slug, object_slug, holder, value, predicate_kind, settledness, cited_ref,
/// cited_quote} (absent fields as null).
std::string extraction_fingerprint_text(const core::fsl::FslIndex& index, const VocabFold& merges,
                                        core::fsl::RowView claim);

/// How one kind of fingerprinted claim record is stored.
struct ClaimRecordKind {
  /// The schema of the record, registered before its first row.
  std::string_view schema_symbol;
  std::string_view schema_intent;
  /// The record's key is the claim key followed by this.
  std::string_view key_suffix;
  std::string_view row_kind;
  /// The payload field that carries the record's version, 1.
  std::string_view version_field;
  /// The refusal when the key holds no current entity claim.
  std::string_view missing_claim;
};

/// Writes {claim_ref, fingerprint, <version field>: 1, worker_provider} under the
/// record's key, forced, unless the newest row there already carries the same
/// fingerprint at version 1. `fingerprint_of` reads the current claim row.
std::expected<void, core::GateError> write_claim_record(core::KlRuntime& runtime, const ClaimRecordKind& kind,
                                                        std::string_view claim_key, std::string_view intent_id,
                                                        std::string_view worker_provider,
                                                        const std::function<std::string(core::fsl::RowView)>& fingerprint_of);

/// Writes the claim's "commitment-extraction" row (prompt version 1) unless one with the
/// same fingerprint stands: (runtime, claim key, intent id, worker provider). A key
/// without a current entity claim gives "Cannot record extraction of a missing
/// commitment"; a write error gives its text.
std::expected<void, std::string> extraction_record(core::KlRuntime& runtime, std::string_view claim_key,
                                                   std::string_view intent_id, std::string_view worker_provider);

}  // namespace ovik_kl::d2
