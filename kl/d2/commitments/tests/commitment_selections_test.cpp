/*
 * Tests three selection helpers: one picks the claims whose roles still need a review, one walks a
 * span to the next usable row, and one looks up pairs in the order of given keys. For the first,
 * claims, extractions and reviews are written to a test ledger, and simple text functions replace
 * the fingerprints, so a row can be made to match its claim or to be stale just by the text it is
 * given.
 */
#include "kl/d2/commitments/commitment_selections.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "kl/core/tests/support/rows.hpp"
#include "kl/d2/tests/support/gate_rows.hpp"
#include "kl/d2/tests/support/runtime.hpp"
#include "kl/js/fault.hpp"

namespace ovik_kl::d2 {
namespace {

namespace fsl = core::fsl;
using testing::put_claim;
using testing::put_row;
using testing::TestRuntime;

// Stand-ins for the fingerprints, which the claim-card module computes.
std::string fake_extraction_fingerprint(const fsl::FslIndex&, const VocabFold&, fsl::RowView claim) {
  // Makes the expected value easy to write by hand: a claim with value "send the deck" is matched
  // by "extract:send the deck", and reviews use the "card:" prefix in the same way.
  return "extract:" + fsl::row_field_text(claim, "value");
}
std::string fake_claim_card(fsl::RowView claim) { return "card:" + fsl::row_field_text(claim, "value"); }

// Files the row under the claim's key plus ":extraction". Claim and fingerprint go into the JSON
// unescaped, so they must not contain quotes or backslashes.
void put_extraction(TestRuntime& rt, std::string_view claim, std::string_view fingerprint, int prompt_version) {
  put_row(rt, std::string(claim) + ":extraction", "commitment-extraction",
          fmt::format(R"({{"claim_ref":"{}","fingerprint":"{}","prompt_version":{},"worker_provider":"p"}})", claim,
                      fingerprint, prompt_version));
}

void put_review(TestRuntime& rt, std::string_view claim, std::string_view fingerprint, int review_version) {
  put_row(rt, std::string(claim) + ":role-review", "commitment-role-review",
          fmt::format(R"({{"claim_ref":"{}","fingerprint":"{}","review_version":{},"worker_provider":"p"}})", claim,
                      fingerprint, review_version));
}

TEST(ClaimsAwaitingRoleReview, KeepsOnlyClaimsWhoseRolesAreNotSettled) {
  TestRuntime rt({"ENTITY_CLAIM_V6", "EXTRACTION_SCHEMA", "REVIEW_SCHEMA"});
  const std::string deck = R"({"value":"send the deck"})";
  put_claim(rt, "c-plain", deck);
  put_claim(rt, "c-observed", deck, fsl::Epistemic::observed);
  put_claim(rt, "c-attribute", R"({"predicate_kind":"attribute"})");
  // A derived claim of kind "due" is eligible too. Its extraction has prompt version 0, which does
  // not settle the roles, so the claim stays selected.
  put_claim(rt, "c-due-prompt-0", R"({"predicate_kind":"due"})", fsl::Epistemic::derived);
  put_extraction(rt, "c-due-prompt-0", "extract:send the deck", 0);
  put_claim(rt, "c-extracted", deck);
  put_extraction(rt, "c-extracted", "extract:send the deck", 1);
  // A higher prompt version does not help here: the fingerprint was taken from other text, so the
  // claim is selected again.
  put_claim(rt, "c-stale-extraction", deck);
  put_extraction(rt, "c-stale-extraction", "extract:older text", 2);
  // The card matches but the review version is 2, and the claim is still selected; c-reviewed,
  // with the same card at version 1, is not.
  put_claim(rt, "c-review-v2", deck);
  put_review(rt, "c-review-v2", "card:send the deck", 2);
  put_claim(rt, "c-reviewed", deck);
  put_review(rt, "c-reviewed", "card:send the deck", 1);
  put_claim(rt, "c-review-stale", deck);
  put_review(rt, "c-review-stale", "card:old", 1);
  put_claim(rt, "c-superseded", deck);
  put_claim(rt, "c-authored", deck);
  // A review row that carries no fingerprint (written by hand, past the schema) covers
  // nothing.
  put_claim(rt, "c-review-unprinted", deck);
  // Loosened only now, after the complete review rows were written, because the next row lacks a
  // fingerprint.
  testing::accept_any_fields(rt, "commitment-role-review");
  put_row(rt, "c-review-unprinted:role-review", "commitment-role-review",
          R"({"claim_ref":"c-review-unprinted","review_version":1,"worker_provider":"p"})");

  // These two claims have neither extraction nor review, so it is the map entry and the authored
  // set alone that keep them out.
  SupersessionMap live;
  live.put("c-superseded", "c-plain");
  TextSet authored{"c-authored"};
  VocabFold merges;
  RoleReviewInputs inputs{fsl::current_rows_of_schema(rt.log().index(), "entity-claim"), live, authored,
                          rt.log().index(), merges};

  std::vector<std::string> selected;
  for (const auto& row : claims_awaiting_role_review(std::move(inputs), fake_extraction_fingerprint, fake_claim_card)) {
    selected.emplace_back(fsl::row_key(*row));
  }
  // The result keeps the order in which the claims were written.
  EXPECT_EQ(selected, (std::vector<std::string>{"c-plain", "c-due-prompt-0", "c-stale-extraction", "c-review-v2",
                                                "c-review-stale", "c-review-unprinted"}));
}

// Only the boolean true counts as retracted: row b holds the text "true" and is still taken.
TEST(FirstUnretractedOutside, SkipsRetractedAndListedRows) {
  std::vector<fsl::SharedRow> rows = {
      ovik_kl::testing::shared_row(R"({"_key":"a","retracted":true})"),
      ovik_kl::testing::shared_row(R"({"_key":"b","retracted":"true"})"),
      ovik_kl::testing::shared_row(R"({"_key":"c"})"),
      ovik_kl::testing::shared_row(R"({"_key":"d","retracted":false})"),
  };
  TextSet superseded{"c"};
  // The helper moves this span past the row it returns, so repeated calls resume there. The first
  // call skips a and takes b, the second skips the listed c and takes d, and the third finds
  // nothing and ends the loop.
  std::span<const fsl::SharedRow> rest = rows;
  std::vector<std::string> taken;
  while (auto row = first_unretracted_outside(rest, superseded)) taken.emplace_back(fsl::row_key(**row));
  EXPECT_EQ(taken, (std::vector<std::string>{"b", "d"}));
  EXPECT_TRUE(rest.empty());
}

TEST(PairsForKeys, ListsInTheKeysOrderAndFaultsOnAMissingKey) {
  // Filled with b before a, so the expected result can only come from the order of the keys.
  core::OrderedTextMap<TextPair> map;
  map.put("b", {"B", "2"});
  map.put("a", {"A", "1"});
  const std::vector<std::string> keys = {"a", "b"};
  EXPECT_EQ(pairs_for_keys(keys, map), (std::vector<TextPair>{{"A", "1"}, {"B", "2"}}));
  const std::vector<std::string> missing = {"a", "z"};
  // Caught by hand so that the fault's text can be compared as well as its type; "a" is found
  // first, and the fault comes from "z".
  try {
    pairs_for_keys(missing, map);
    FAIL() << "a missing key must fault";
  } catch (const InternalFault& fault) {
    EXPECT_STREQ(fault.what(), "no entry found for key");
  }
}

}  // namespace
}  // namespace ovik_kl::d2
