#pragma once
// The claims answer of one batch turned into ledger rows. Every proposed claim is
// checked against the read's rules, its parties are resolved to slugs, its quote is
// grounded in the mail it cites, a claim whose subject the mail never names is filed on
// the person who said it (or dropped), the markers it still needs are minted, and the
// claim is written as an "entity-claim" row and linked to the program it belongs to.
// The answer's `projects`, `correspondence` and `project_aliases` sections are handled
// by the project mentions module inside the same call, in the fixed order projects,
// correspondence, claims, project aliases.
//
// What must hold:
// - Nothing in the answer is trusted: every refused claim leaves a recognition
//   abstention whose detail tells the owner why; only a failing write stops the call,
//   and the rows written before it stay.
// - The marker index is the caller's copy: a marker minted for one claim is in it for
//   the next claim of the same answer, so one unknown party is minted once.
// - The call takes no lock; the caller holds the engine lock and the read's lock.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/json/object.hpp>

#include "kl/core/gate.hpp"
#include "kl/core/text_map.hpp"
#include "kl/d2/claims/claim_keys.hpp"
#include "kl/d2/claims/claim_tensions.hpp"
#include "kl/d2/identity/marker_index.hpp"
#include "kl/d2/text/known_slugs.hpp"
#include "kl/js/json_view.hpp"

namespace ovik_kl::core {
struct KlRuntime;
}

namespace ovik_kl::d2 {

/// A wording added to a tracked (or newly offered) program: (project slug, alias text).
using AddedProjectAlias = std::pair<std::string, std::string>;

/// What the batch gives the apply; read-only but for the normal forms that the mail
/// texts keep for grounding.
struct ClaimsBatchInputs {
  /// The slug resolver over the batch's KNOWN markers (`known_slug_for`).
  const KnownView& known;
  /// Mail ref -> the text the read saw, each grounded against through one normal form.
  GroundingTexts& mail_texts;
  /// Compact texts (lower case, a-z and 0-9 only) that do not count as naming a program.
  const core::OrderedTextSet& non_naming_texts;
  /// The ledger's rows when the read began: a claim row among them written under this
  /// call's intent is an earlier reading of the same batch that did not finish. 0: none.
  std::uint64_t rows_before_read = 0;
};

/// The running state of the batch that the apply extends.
struct ClaimsRunningState {
  /// The markers minted here are added to it; a claim's parties are looked up in
  /// `standing` first, then in it.
  MarkerIndex& markers;
  /// One more for every accepted quote that matched only after folding.
  std::uint64_t& folded_quotes;
  /// Extended by every alias the project-marker writer reports as added.
  std::vector<AddedProjectAlias>& aliases_added;
  /// The read's own markers, never changed here; none when `markers` holds them all.
  const MarkerIndex* standing = nullptr;
};

/// The holder's marker when a claim whose subject the mail never names is filed on the
/// one who said it: only a free attribute (not single-valued) with a holder marker other
/// than the subject is; obligations and relational claims (member-of, represents,
/// works-on) never are.
const MarkerRecord* refile_holder(const MarkerRecord* holder, std::string_view subject_slug,
                                  std::string_view holder_slug, std::string_view predicate_kind,
                                  const boost::json::object& attributes);

/// The answer's `terms` of a claim as the row keeps them: for an array, each non-null
/// element's String() trimmed, kept when not empty, found in the mail text (both
/// lower-cased) and not a repeat of an earlier kept term after `normalize_words`; at
/// most 5, in answer order. Anything else gives none.
std::vector<std::string> checked_claim_terms(js::ValueView terms, std::string_view mail_text);

using ClaimsApplied = std::expected<std::vector<WrittenClaim>, core::GateError>;

/// Applies the sections `projects`, `correspondence`, `claims` and `project_aliases` of
/// one claims answer under `intent_id` (the claims stage's prompt id). Returns the
/// claims actually appended, in answer order, or the first write error.
ClaimsApplied apply_claims(core::KlRuntime& runtime, std::string_view worker_provider, std::string_view intent_id,
                           const boost::json::object& answer, const ClaimsBatchInputs& batch,
                           ClaimsRunningState& state);

}  // namespace ovik_kl::d2
