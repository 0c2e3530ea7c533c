#pragma once
// Selections of entity claims for commitment work: the claims that still await a role
// review (the role repair asks the model again who owes the work of those only), the
// filter by which the commitment builder drops retracted and superseded claims, and the
// ordered pair lookup the builder lists its entries with.

#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kl/core/fsl/index.hpp"
#include "kl/core/text_map.hpp"
#include "kl/d2/rows/reader_filters.hpp"
#include "kl/d2/rows/supersession.hpp"
#include "kl/d2/text/vocab_fold.hpp"

namespace ovik_kl::d2 {

/// The claim's extraction fingerprint as computed now, from the ledger, the identity
/// merge map and the claim.
using ExtractionFingerprintFn =
    std::function<std::string(const core::fsl::FslIndex& index, const VocabFold& merges, core::fsl::RowView claim)>;
/// The text of the claim's card, which is its review fingerprint.
using ClaimCardFn = std::function<std::string(core::fsl::RowView claim)>;

/// What the role repair's claim loader gathers for the selection.
struct RoleReviewInputs {
  /// Entity-claim rows whose `retracted` is not true, in their order.
  std::vector<core::fsl::SharedRow> live_claims;
  /// Claim key → superseding claim, of the supersessions that are not voided.
  const SupersessionMap& live_supersessions;
  /// The claims the owner's authoring superseded (voided or not).
  const TextSet& authored_superseded;
  const core::fsl::FslIndex& index;
  const VocabFold& identity_merges;
};

/// The claims whose roles still await a review, order kept: "commits-to" and "due"
/// claims written by the model (never observed ones), not superseded, with neither a
/// current extraction (fingerprint equal to the one computed now and prompt version at
/// least 1) nor a current role review (review version 1 and fingerprint equal to the
/// claim card's text).
std::vector<core::fsl::SharedRow> claims_awaiting_role_review(RoleReviewInputs inputs,
                                                              const ExtractionFingerprintFn& extraction_fingerprint,
                                                              const ClaimCardFn& claim_card);

/// Takes rows off the front of `rows` until one whose `retracted` is not JSON true and
/// whose `_key` is not in `keys`, and answers it (it is taken off too); nothing when the
/// rows run out.
std::optional<core::fsl::SharedRow> first_unretracted_outside(std::span<const core::fsl::SharedRow>& rows,
                                                              const TextSet& keys);

using TextPair = std::pair<std::string, std::string>;

/// The pairs stored under the keys, in the keys' order. Every key must be in the map
/// (callers list the map's own keys): a missing one is an internal fault.
std::vector<TextPair> pairs_for_keys(std::span<const std::string> keys, const core::OrderedTextMap<TextPair>& map);

}  // namespace ovik_kl::d2
