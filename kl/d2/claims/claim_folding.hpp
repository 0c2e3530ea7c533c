#pragma once
// How a subject's claims become its current view: the live claim rows and the standing
// supersession rulings that every reader shares, the identity-claim test, and the fold
// that groups a subject's gathered claims by rule and fold key and decides which stay
// current and which move to the history (rulings first, then authored claims, then the
// latest evidence date).

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kl/core/boot.hpp"
#include "kl/core/fsl/derived_views.hpp"
#include "kl/core/fsl/row.hpp"
#include "kl/d2/claims/prompt_records.hpp"
#include "kl/d2/rows/supersession.hpp"

namespace ovik_kl::d2 {

/// The gathering rule that reached a claim; the number is part of the fold's group key.
enum class ClaimVia { subject = 0, holder = 1, member = 2, link = 3 };

/// "subject", "holder", "member", "link".
std::string_view claim_via_name(ClaimVia via);

/// One gathered claim: the claim's resolved subject slug, its row, and the rule.
struct GatheredClaim {
  std::string subject_slug;
  core::fsl::SharedRow row;
  ClaimVia via = ClaimVia::subject;
};

/// The fold's form of one claim row. Texts are the fields' ECMAScript strings ("" when
/// absent or null); the optional texts are present only when the field is truthy.
struct ClaimEntry {
  std::string predicate_kind;
  /// Only for predicate kind "attribute" with a non-empty `attributes.name`.
  std::optional<std::string> attribute_name;
  std::string holder;
  std::string settledness;
  std::string value;
  std::optional<std::string> object_slug;
  std::optional<std::string> asserted_at;
  std::string claim_ref;
  std::string cited_ref;
  /// The row is of the epistemic class "observed" (the owner or an agent wrote it).
  bool authored = false;
  /// Filled by the record fold, never by the reading of a row.
  std::optional<AuthoredBy> authored_by;
  /// Set by the fold.
  std::optional<ClaimVia> via;
};

/// One claim that left the current view.
struct HistoryEntry {
  std::string fold_key;
  std::string value;
  std::optional<std::string> asserted_at;
  std::optional<std::string> superseded_by;
  std::string claim_ref;
};

struct FoldedClaims {
  std::vector<ClaimEntry> current;
  std::vector<HistoryEntry> history;
};

/// The newest row of every entity-claim key over every accepted version, keys in the
/// order of their first row, without the rows whose `retracted` is JSON true. Built
/// once per ledger state and kept with the ledger: every reader at that state shares
/// the one list.
core::fsl::SharedRowList live_entity_claims(const core::KlRuntime& runtime);

/// Superseded claim key → the key of the claim that replaces it ("" for a bare
/// retraction), from the current claim-supersession rows; voided rulings are left out.
SupersessionMap live_claim_supersessions(const core::KlRuntime& runtime);

/// Whether a claim says who someone is: "represents", "member-of", or an "attribute"
/// named exactly "role", "title", "phone", "email", "address" or "location".
bool is_identity_claim(std::string_view predicate_kind, std::optional<std::string_view> attribute_name);

ClaimEntry record_claim_from_row(core::fsl::RowView row);

/// Appends the claim to the history; `superseded_by` only for a non-empty replacing key.
void push_history_entry(std::vector<HistoryEntry>& history, std::string_view fold_key, const ClaimEntry& entry,
                        std::optional<std::string_view> replacing_key);

/// The current claims (via set, in group order, fold-key order within a group, then by
/// value and claim key) and the history (by asserted_at, then claim key).
FoldedClaims fold_attribute_claims(std::span<const GatheredClaim> claims, const SupersessionMap& supersessions);

}  // namespace ovik_kl::d2
