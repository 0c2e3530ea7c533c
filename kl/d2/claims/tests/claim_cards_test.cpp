/*
 * Pins the exact text of two renderings of a claim, the card and the extraction fingerprint, and
 * checks how the fingerprint limits what gets recorded. The fixture stores identity markers and
 * one merge, and its helpers write a claim, load the merges and render the new row. The last test
 * goes through the runtime instead: it records an extraction, repeats it, changes the claim and
 * records again, so the order of its steps matters.
 */
#include "kl/d2/claims/claim_cards.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kl/core/fsl/index.hpp"
#include "kl/d2/identity/identity_merges.hpp"
#include "kl/d2/tests/support/gate_rows.hpp"
#include "kl/d2/tests/support/runtime.hpp"

namespace ovik_kl::d2 {
namespace {

using testing::put_claim;
using testing::put_row;

class ClaimCardLedger : public ::testing::Test {
 protected:
  ClaimCardLedger() : rt_({"IDENTITY_MARKER_V1", "IDENTITY_MERGE_V1", "ENTITY_CLAIM_V6"}) {
    // Handles and aliases are stored out of order, so a card that merely copied them would fail
    // the sorted comparison.
    put_row(rt_, "d2:identity:ana", "identity-marker",
            R"({"slug":"ana","label":"Ana Reyes","kind":"identity","entity_kind":"person","status":"core",)"
            R"("contains":[],"cited_ref":"m","cited_quote":"Ana","cited_span":[0,1],"refs":[],)"
            R"("worker_provider":"p","handles":["zed@x.io","ana@x.io"],"aliases":["Zed","Ann"]})");
    // An identity row without entity_kind, aliases or handles, as older writers left them.
    testing::accept_any_fields(rt_, "identity-marker");
    put_row(rt_, "d2:identity:org", "identity-marker",
            R"({"slug":"org","label":"Org","kind":"identity","status":"core","contains":[],"cited_ref":"m",)"
            R"("cited_quote":"Org","cited_span":[0,1],"refs":[],"worker_provider":"p"})");
    // The slug "bo" has no marker of its own; it resolves through this merge to Ana's.
    put_row(rt_, "d2:identity-merge:bo", "identity-merge",
            R"({"synonym_slug":"bo","master_slug":"ana","rationale":"same"})");
  }

  std::string card(std::string_view key, std::string_view members) {
    const core::fsl::SharedRow row = put_claim(rt_, key, members);
    // Merges are loaded on each call, after the claim is written.
    return claim_card(rt_.log().index(), load_identity_merges(rt_.log()), *row);
  }

  std::string fingerprint(std::string_view key, std::string_view members) {
    const core::fsl::SharedRow row = put_claim(rt_, key, members);
    return extraction_fingerprint_text(rt_.log().index(), load_identity_merges(rt_.log()), *row);
  }

  testing::TestRuntime rt_;
};

TEST_F(ClaimCardLedger, CardNamesEachPartyInFullWithSortedWordings) {
  // People come in the order subject, object, holder. "raw" keeps the slug as the claim wrote it,
  // while "slug" and the label follow the merge: "bo" becomes "ana". A slug with no marker still
  // gets an entry, with a null label and empty lists.
  EXPECT_EQ(card("c1", R"({"subject_slug":"bo","object_slug":"org","holder":"nobody"})"),
            R"({"cited_quote":"q","cited_ref":"mail-1","kind":"commits-to","people":[)"
            R"({"aliases":["Ann","Zed"],"handles":["ana@x.io","zed@x.io"],"label":"Ana Reyes","raw":"bo","slug":"ana"},)"
            R"({"aliases":[],"handles":[],"label":"Org","raw":"org","slug":"org"},)"
            R"({"aliases":[],"handles":[],"label":null,"raw":"nobody","slug":"nobody"}],)"
            R"("settledness":"proposed","value":"send the deck"})");
}

TEST_F(ClaimCardLedger, ACitationChangeChangesTheCard) {
  const std::string members = R"({"subject_slug":"ana"})";
  const std::string first = card("c1", members);
  // The claims here have different keys, yet c4 below must equal c1, so the key is no part of the
  // card and the citation alone accounts for this difference.
  EXPECT_NE(card("c2", R"({"subject_slug":"ana","cited_ref":"mail-2"})"), first);
  EXPECT_NE(card("c3", R"({"subject_slug":"ana","cited_quote":"another quote"})"), first);
  // A field outside the card leaves it as it was.
  EXPECT_EQ(card("c4", R"({"subject_slug":"ana","confidence":0.5})"), first);
}

TEST_F(ClaimCardLedger, FingerprintHasShortPartiesAndNullsForAbsentFields) {
  // The claim half keeps "bo" as written, while the parties half shows the merged "ana". The
  // absent object still takes its place between subject and holder, as an empty slug with nulls,
  // so positions do not shift.
  EXPECT_EQ(fingerprint("c1", R"({"subject_slug":"bo","holder":"org"})"),
            R"({"claim":{"cited_quote":"q","cited_ref":"mail-1","holder":"org","object_slug":null,)"
            R"("predicate_kind":"commits-to","settledness":"proposed","subject_slug":"bo","value":"send the deck"},)"
            R"("parties":[{"entity_kind":"person","label":"Ana Reyes","slug":"ana"},)"
            R"({"entity_kind":null,"label":null,"slug":""},{"entity_kind":null,"label":"Org","slug":"org"}]})");
  // Fields outside the eight copied ones do not enter it.
  EXPECT_EQ(fingerprint("c2", R"({"subject_slug":"bo","holder":"org","confidence":0.2,"terms":["x"]})"),
            fingerprint("c3", R"({"subject_slug":"bo","holder":"org"})"));
}

TEST_F(ClaimCardLedger, ExtractionRecordWritesOncePerFingerprint) {
  auto extraction_rows = [&] { return core::fsl::rows_of_schema(rt_.log().index(), "commitment-extraction").size(); };
  put_claim(rt_, "c1", R"({"subject_slug":"ana"})");
  ASSERT_TRUE(extraction_record(rt_.runtime(), "c1", "d2-claims-1", "scripted").has_value());
  // The third argument differs from the first call's, but the claim does not, so this succeeds
  // without adding a row.
  ASSERT_TRUE(extraction_record(rt_.runtime(), "c1", "d2-claims-2", "scripted").has_value());
  EXPECT_EQ(extraction_rows(), 1u);

  // A new value under the same claim key changes the fingerprint, which lets the next call write.
  put_claim(rt_, "c1", R"({"subject_slug":"ana","value":"send the revised deck"})");
  ASSERT_TRUE(extraction_record(rt_.runtime(), "c1", "d2-claims-3", "scripted").has_value());
  EXPECT_EQ(extraction_rows(), 2u);
  // Both extraction rows sit under this one key, derived from the claim's.
  const core::fsl::SharedRow stored = core::fsl::latest_row_by_key(rt_.log().index(), "c1:extraction");
  ASSERT_NE(stored, nullptr);
  EXPECT_EQ(core::fsl::row_field_text(*stored, "claim_ref"), "c1");
  EXPECT_EQ(core::fsl::row_field_text(*stored, "prompt_version"), "1");
  EXPECT_EQ(core::fsl::row_field_text(*stored, "_epistemic"), "inferred");

  EXPECT_EQ(extraction_record(rt_.runtime(), "missing", "d2-claims-4", "scripted"),
            std::unexpected(std::string("Cannot record extraction of a missing commitment")));
  // This row exists but is an identity marker, and it gets the same error as a key with no row.
  EXPECT_EQ(extraction_record(rt_.runtime(), "d2:identity:ana", "d2-claims-4", "scripted"),
            std::unexpected(std::string("Cannot record extraction of a missing commitment")));
}

}  // namespace
}  // namespace ovik_kl::d2
