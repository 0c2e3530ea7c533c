/*
 * Narrows claim rows by a chain of tests and looks up stored pairs by key. The review selection
 * drops a claim at the first test that rules it out: its kind, its epistemic value, its key in
 * either supersession collection, and last the two companion rows, whose stored fingerprints are
 * compared with ones computed now by the callbacks. A companion row that is absent or lacks a
 * usable field counts as not current, so the claim stays selected.
 */
#include "kl/d2/commitments/commitment_selections.hpp"

#include <fmt/format.h>

#include "kl/core/fsl/field_readings.hpp"
#include "kl/js/fault.hpp"

namespace ovik_kl::d2 {
namespace {

namespace fsl = core::fsl;

// Compares without conversion: a missing field, a null or a number never equals `expected`, so a
// stored 5 does not match "5".
bool text_value_is(fsl::RowView row, std::string_view field, std::string_view expected) {
  js::ValueView value = row.if_contains(field);
  return value != nullptr && value->is_string() && value->get_string() == expected;
}

// The newest row under "<claim key>:<suffix>", or null.
fsl::SharedRow newest_companion(const fsl::FslIndex& index, std::string_view claim_key, std::string_view suffix) {
  return fsl::latest_row_by_key(index, fmt::format("{}:{}", claim_key, suffix));
}

bool extraction_current(const RoleReviewInputs& inputs, fsl::RowView claim, std::string_view claim_key,
                        const ExtractionFingerprintFn& extraction_fingerprint) {
  fsl::SharedRow extraction = newest_companion(inputs.index, claim_key, "extraction");
  if (!extraction || !extraction->contains("fingerprint")) return false;
  std::optional<double> prompt_version = fsl::row_field_optional_number(*extraction, "prompt_version");
  // The negated `>=` also turns away a NaN, which `< 1` would let through: 0.5 fails, 1 and 3
  // pass.
  if (!prompt_version || !(*prompt_version >= 1)) return false;
  return text_value_is(*extraction, "fingerprint", extraction_fingerprint(inputs.index, inputs.identity_merges, claim));
}

bool review_current(const RoleReviewInputs& inputs, fsl::RowView claim, std::string_view claim_key,
                    const ClaimCardFn& claim_card) {
  fsl::SharedRow review = newest_companion(inputs.index, claim_key, "role-review");
  // An absent version compares unequal to 1.0, so it is refused in the same test as a version 2.
  if (!review || fsl::row_field_optional_number(*review, "review_version") != 1.0) return false;
  if (!review->contains("fingerprint")) return false;
  return text_value_is(*review, "fingerprint", claim_card(claim));
}

}  // namespace

std::vector<fsl::SharedRow> claims_awaiting_role_review(RoleReviewInputs inputs,
                                                        const ExtractionFingerprintFn& extraction_fingerprint,
                                                        const ClaimCardFn& claim_card) {
  std::vector<fsl::SharedRow> selected;
  for (fsl::SharedRow& claim : inputs.live_claims) {
    fsl::RowView row = *claim;
    std::string kind = fsl::row_field_text(row, "predicate_kind");
    if (kind != "due" && kind != "commits-to") continue;
    if (fsl::row_epistemic(row) == fsl::Epistemic::observed) continue;
    std::string_view key = fsl::row_key(row);
    if (inputs.live_supersessions.contains(key)) continue;
    if (inputs.authored_superseded.contains(key)) continue;
    if (extraction_current(inputs, row, key, extraction_fingerprint)) continue;
    if (review_current(inputs, row, key, claim_card)) continue;
    // Moved only after the last use of `row` and `key`, which look into the claim. `inputs` came
    // by value, so the list emptied here is this function's own.
    selected.push_back(std::move(claim));
  }
  return selected;
}

// The caller's span is the cursor: it shrinks with each call, so the next call goes on behind the
// last answer. With rows A (retracted), B and C and B's key in `keys`, the first call answers C
// and the second nothing.
std::optional<fsl::SharedRow> first_unretracted_outside(std::span<const fsl::SharedRow>& rows, const TextSet& keys) {
  while (!rows.empty()) {
    const fsl::SharedRow& row = rows.front();
    rows = rows.subspan(1);
    if (fsl::row_field_is_true(*row, "retracted")) continue;
    if (keys.contains(fsl::row_key(*row))) continue;
    return row;
  }
  return std::nullopt;
}

std::vector<TextPair> pairs_for_keys(std::span<const std::string> keys, const core::OrderedTextMap<TextPair>& map) {
  std::vector<TextPair> pairs;
  pairs.reserve(keys.size());
  // A key listed twice yields its pair twice.
  for (const std::string& key : keys) {
    const TextPair* pair = map.find(key);
    if (pair == nullptr) throw InternalFault("no entry found for key");
    pairs.push_back(*pair);
  }
  return pairs;
}

}  // namespace ovik_kl::d2
