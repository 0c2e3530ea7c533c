/*
 * Covers the path from stored claim rows to the folded view of what is current and what is
 * history. Live claims and supersession rulings are read from a ledger; gathered claims are then
 * folded by attribute, with rulings, authored claims and dates deciding which stay. The tests also
 * check that a ledger's list of live claims is built once per state and shared between readers.
 * Rows are written through small helpers, and rulings must be read after the supersede calls they
 * should reflect.
 */
#include "kl/d2/claims/claim_folding.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <fmt/format.h>

#include "kl/d2/tests/support/gate_rows.hpp"
#include "kl/d2/tests/support/runtime.hpp"

namespace ovik_kl::d2 {
namespace {

namespace fsl = core::fsl;
using testing::put_claim;
using testing::put_row;
using testing::TestRuntime;

std::vector<std::string> keys_of(const std::vector<fsl::SharedRow>& rows) {
  std::vector<std::string> keys;
  for (const fsl::SharedRow& row : rows) keys.emplace_back(fsl::row_key(*row));
  return keys;
}

// "<via> <claim_ref>" per current claim, and "<fold key>|<claim_ref>|<asserted_at>|<by>"
// per history entry: the whole fold in two lists.
struct FoldText {
  std::vector<std::string> current;
  std::vector<std::string> history;
  bool operator==(const FoldText&) const = default;
};

// GoogleTest uses this operator to print both folds when they differ, in place of raw bytes.
std::ostream& operator<<(std::ostream& out, const FoldText& text) {
  out << "current:";
  for (const auto& c : text.current) out << " [" << c << "]";
  out << " history:";
  for (const auto& h : text.history) out << " [" << h << "]";
  return out;
}

FoldText fold_text(const FoldedClaims& folded) {
  FoldText text;
  for (const ClaimEntry& entry : folded.current) {
    // value() throws when no via is set, so a folded entry that lost its via fails the test at
    // once.
    text.current.push_back(std::string(claim_via_name(entry.via.value())) + " " + entry.claim_ref);
  }
  for (const HistoryEntry& entry : folded.history) {
    // A dash stands for an absent date or successor, so a missing value cannot be mistaken for an
    // empty one.
    text.history.push_back(entry.fold_key + "|" + entry.claim_ref + "|" + entry.asserted_at.value_or("-") + "|" +
                           entry.superseded_by.value_or("-"));
  }
  return text;
}

class ClaimFoldingTest : public ::testing::Test {
 protected:
  TestRuntime rt = TestRuntime({"ENTITY_CLAIM_V6", "CLAIM_SUPERSESSION_V1"});

  fsl::SharedRow title(std::string_view key, std::string_view value, std::string_view asserted_at,
                       fsl::Epistemic epistemic = fsl::Epistemic::inferred) {
    // An empty date leaves the field out of the row altogether, which makes the claim undated.
    std::string at = asserted_at.empty() ? "" : fmt::format(R"(,"asserted_at":"{}")", asserted_at);
    return put_claim(rt,
                     key,
                     fmt::format(R"({{"predicate_kind":"attribute","attributes":{{"name":"title"}},"value":"{}"{}}})",
                                 value, at),
                     epistemic);
  }

  void supersede(std::string_view row_key, std::string_view superseded, std::string_view by, bool voided = false) {
    // Leaving out "by" makes the ruling a plain retraction with no successor. Calling again with
    // the same row_key puts a newer ruling over the earlier one, which is how the tests void it.
    std::string by_field = by.empty() ? "" : fmt::format(R"(,"by":"{}")", by);
    std::string voided_field = voided ? R"(,"voided":true)" : "";
    put_row(rt, row_key, "claim-supersession",
            fmt::format(R"({{"superseded":"{}"{},"basis":"authored","rationale":"r"{}}})", superseded, by_field,
                        voided_field));
  }
};

TEST_F(ClaimFoldingTest, LiveClaimsAreTheNewestUnretractedRowPerKeyInFirstSeenOrder) {
  // Just the boolean true hides a claim: the text "true", the number 1 and false leave it live.
  // For c-b the newest row supplies the value, but its place comes from the first, so it stays
  // ahead of c-a.
  put_claim(rt, "c-b", R"({"value":"first"})");
  put_claim(rt, "c-gone", R"({"retracted":true})");
  put_claim(rt, "c-a", R"({"retracted":"true"})");
  put_claim(rt, "c-b", R"({"value":"second","retracted":false})");
  put_claim(rt, "c-one", R"({"retracted":1})");
  put_claim(rt, "c-later-gone", "{}");
  put_claim(rt, "c-later-gone", R"({"retracted":true})");

  const fsl::SharedRowList live = live_entity_claims(rt.runtime());
  EXPECT_EQ(keys_of(live.rows()), (std::vector<std::string>{"c-b", "c-a", "c-one"}));
  EXPECT_EQ(fsl::row_field_text(*live[0], "value"), "second");
}

TEST_F(ClaimFoldingTest, LiveClaimsFollowEveryAppendAndStayWithTheirOwnLedger) {
  using Keys = std::vector<std::string>;
  put_claim(rt, "c-1", "{}");
  EXPECT_EQ(keys_of(live_entity_claims(rt.runtime()).rows()), Keys{"c-1"});
  EXPECT_EQ(keys_of(live_entity_claims(rt.runtime()).rows()), Keys{"c-1"});
  put_claim(rt, "c-1", R"({"retracted":true})");
  EXPECT_TRUE(live_entity_claims(rt.runtime()).empty());
  put_claim(rt, "c-2", "{}");
  EXPECT_EQ(keys_of(live_entity_claims(rt.runtime()).rows()), Keys{"c-2"});

  // Another ledger with as many rows answers with its own claims.
  TestRuntime other({"ENTITY_CLAIM_V6", "CLAIM_SUPERSESSION_V1"});
  // Three rows are written to match the three already in the first ledger: c-1 twice and c-2 once.
  for (const char* key : {"c-x", "c-y", "c-z"}) put_claim(other, key, "{}");
  // With equal counts, a cache that told ledgers apart by row count would answer for the wrong one
  // below.
  ASSERT_EQ(other.log().rows().size(), rt.log().rows().size());
  EXPECT_EQ(keys_of(live_entity_claims(other.runtime()).rows()), (Keys{"c-x", "c-y", "c-z"}));
  EXPECT_EQ(keys_of(live_entity_claims(rt.runtime()).rows()), Keys{"c-2"});
}

TEST_F(ClaimFoldingTest, EachLedgerKeepsItsLiveClaimsUntilItsRowsChange) {
  put_claim(rt, "c-1", "{}");
  TestRuntime other({"ENTITY_CLAIM_V6", "CLAIM_SUPERSESSION_V1"});
  put_claim(other, "c-x", "{}");
  // The views are held by reference, so the build counts read later reflect the work done in
  // between.
  const fsl::DerivedViews& views = rt.log().derived_views();
  const fsl::DerivedViews& other_views = other.log().derived_views();

  // Readers at one state share one list; asking the two ledgers in turn builds each once.
  const fsl::SharedRowList first = live_entity_claims(rt.runtime());
  for (int turn = 0; turn < 3; ++turn) {
    // Addresses are compared, not contents: a second list with equal rows would fail.
    EXPECT_EQ(&live_entity_claims(rt.runtime()).rows(), &first.rows());
    EXPECT_EQ(keys_of(live_entity_claims(other.runtime()).rows()), std::vector<std::string>{"c-x"});
  }
  // Four reads of this ledger, alternating with three of the other, cost one build each.
  EXPECT_EQ(views.builds(), 1u);
  EXPECT_EQ(other_views.builds(), 1u);

  // An append builds the list afresh; a reader that holds the old one keeps it whole.
  put_claim(rt, "c-2", "{}");
  EXPECT_EQ(keys_of(live_entity_claims(rt.runtime()).rows()), (std::vector<std::string>{"c-1", "c-2"}));
  // The earlier list is still held here and must not gain c-2, so a rebuild may not change a list
  // in place.
  EXPECT_EQ(keys_of(first.rows()), std::vector<std::string>{"c-1"});
  EXPECT_EQ(views.builds(), 2u);
  // The append touched the first ledger, so the other one's view stays as built.
  EXPECT_EQ(other_views.builds(), 1u);
}

TEST_F(ClaimFoldingTest, SupersessionsSkipVoidedRulingsAndKeepTheFirstPosition) {
  supersede("s1", "c-1", "c-9");
  supersede("s2", "c-2", "");
  supersede("s3", "c-3", "c-8");
  supersede("s3", "c-3", "c-8", /*voided=*/true);
  supersede("s4", "c-1", "c-7");

  // c-1 is ruled twice: the later successor c-7 wins, but the entry keeps its place ahead of c-2.
  // The newest s3 row is voided, so c-3 drops out entirely. A retraction without a successor maps
  // to an empty text.
  SupersessionMap expected;
  expected.put("c-1", "c-7");
  expected.put("c-2", "");
  EXPECT_EQ(live_claim_supersessions(rt.runtime()), expected);
}

TEST(IsIdentityClaim, CaseSensitiveAttributeNamesAndTheTwoMembershipKinds) {
  struct Case {
    std::string_view kind;
    std::optional<std::string_view> name;
    bool identity;
  };
  // A name counts only under "attribute": "role" on a commits-to claim does not make it an
  // identity claim, and the two memberships need no name.
  const Case cases[] = {
      {"represents", std::nullopt, true}, {"member-of", std::nullopt, true}, {"attribute", "title", true},
      {"attribute", "location", true},    {"attribute", "Title", false},     {"attribute", std::nullopt, false},
      {"attribute", "budget", false},     {"works-on", std::nullopt, false}, {"commits-to", "role", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(is_identity_claim(c.kind, c.name), c.identity) << c.kind << " " << c.name.value_or("(none)");
  }
}

TEST_F(ClaimFoldingTest, RecordClaimReadsTextsTruthyOptionalsAndTheAuthoredFlag) {
  // An older row of loose types, as a hand-written or early row may hold them.
  testing::accept_any_fields(rt, "entity-claim", 5);
  fsl::SharedRow row = put_row(rt, "c-1", "entity-claim",
                               R"({"predicate_kind":"attribute","attributes":{"name":7},"holder":null,)"
                               R"("value":12,"object_slug":"","asserted_at":0,"settledness":"resolved",)"
                               R"("cited_ref":"mail-1"})",
                               fsl::Epistemic::observed, 5);
  // Numbers read as text, so 7 and 12 become "7" and "12", and a null holder becomes empty. For
  // the optional fields an empty text or a zero counts as absent.
  const ClaimEntry entry = record_claim_from_row(*row);
  EXPECT_EQ(entry.predicate_kind, "attribute");
  EXPECT_EQ(entry.attribute_name, "7");
  EXPECT_EQ(entry.holder, "");
  EXPECT_EQ(entry.value, "12");
  EXPECT_EQ(entry.settledness, "resolved");
  EXPECT_FALSE(entry.object_slug.has_value());
  EXPECT_FALSE(entry.asserted_at.has_value());
  EXPECT_EQ(entry.claim_ref, "c-1");
  EXPECT_EQ(entry.cited_ref, "mail-1");
  // This row was written as observed; the commits-to row below, which is not, reads as extracted.
  EXPECT_TRUE(entry.authored);
  // A row does not say by which relation it was reached; that comes from the gathered claim during
  // the fold.
  EXPECT_FALSE(entry.via.has_value());

  fsl::SharedRow unnamed = put_claim(rt, "c-2", R"({"predicate_kind":"commits-to","attributes":{"name":"role"}})");
  // The row does hold a name, but its predicate is not "attribute", so the name is dropped.
  EXPECT_FALSE(record_claim_from_row(*unnamed).attribute_name.has_value());
  EXPECT_FALSE(record_claim_from_row(*unnamed).authored);
}

TEST_F(ClaimFoldingTest, RulingsAuthoredClaimsAndEvidenceDatesDecideWhatStaysCurrent) {
  supersede("s1", "c-ruled", "c-new");
  supersede("s2", "c-retracted", "");
  supersede("s3", "c-voided", "c-x");
  supersede("s3", "c-voided", "c-x", /*voided=*/true);
  // Read after the voiding, so c-voided is absent from the map and its claim competes on dates
  // again.
  const SupersessionMap rulings = live_claim_supersessions(rt.runtime());

  std::vector<GatheredClaim> gathered;
  // The row is moved into the list, which then holds what the fold needs: subject, row and via.
  auto gather = [&](fsl::SharedRow row, std::string_view subject, ClaimVia via) {
    gathered.push_back(GatheredClaim{std::string(subject), std::move(row), via});
  };
  // Subject "ana" via subject: titles ruled, retracted, voided (back in), and dated.
  gather(title("c-ruled", "CTO", "2026-04-02T00:00:00.000Z"), "ana", ClaimVia::subject);
  gather(title("c-retracted", "CFO", "2026-04-02T00:00:00.000Z"), "ana", ClaimVia::subject);
  gather(title("c-early", "Lead", "2026-04-01T00:00:00.000Z"), "ana", ClaimVia::subject);
  gather(title("c-voided", "Head", "2026-04-03T00:00:00.000Z"), "ana", ClaimVia::subject);
  gather(title("c-late", "Chief", "2026-04-03T00:00:00.000Z"), "ana", ClaimVia::subject);
  // An attribute without a name folds under "attribute " alone; one undated claim keeps
  // every claim of its key current.
  gather(put_claim(rt, "c-noname-b", R"({"predicate_kind":"attribute","value":"b","asserted_at":"2026-01-01"})"),
         "ana", ClaimVia::subject);
  gather(put_claim(rt, "c-noname-a", R"({"predicate_kind":"attribute","value":"a"})"), "ana", ClaimVia::subject);
  // Member claims of "ana" by "bo": one authored claim silences two extracted ones.
  gather(put_claim(rt, "c-m1", R"({"predicate_kind":"member-of","value":"x"})"), "bo", ClaimVia::member);
  gather(put_claim(rt, "c-m2", R"({"predicate_kind":"member-of","value":"y"})", fsl::Epistemic::observed), "bo",
         ClaimVia::member);
  gather(put_claim(rt, "c-m3", R"({"predicate_kind":"member-of","value":"z"})"), "bo", ClaimVia::member);
  // A holder group sorts between subject (0) and member (2).
  gather(put_claim(rt, "c-h", R"({"predicate_kind":"commits-to"})"), "ana", ClaimVia::holder);

  // Among the titles, the ruled and retracted claims go to history, as does c-early, whose date of
  // 1 April is beaten. The two of 3 April tie and stay, ordered by value, "Chief" before "Head".
  // The undated c-noname-a keeps its dated neighbour current too. The member claims that c-m2
  // silences appear in neither list, and history runs from the oldest date.
  const FoldText expected{
      {"subject c-noname-a", "subject c-noname-b", "subject c-late", "subject c-voided", "holder c-h",
       "member c-m2"},
      {"attribute title|c-early|2026-04-01T00:00:00.000Z|-", "attribute title|c-retracted|2026-04-02T00:00:00.000Z|-",
       "attribute title|c-ruled|2026-04-02T00:00:00.000Z|c-new"}};
  EXPECT_EQ(fold_text(fold_attribute_claims(gathered, rulings)), expected);
}

TEST_F(ClaimFoldingTest, EqualDatesStayCurrentTogetherInValueOrder) {
  std::vector<GatheredClaim> gathered{
      {"ana", title("c-2", "b", "2026-04-01T00:00:00.000Z"), ClaimVia::subject},
      {"ana", title("c-1", "b", "2026-04-01T00:00:00.000Z"), ClaimVia::subject},
      {"ana", title("c-3", "a", "2026-04-01T00:00:00.000Z"), ClaimVia::subject},
  };
  // The input order is c-2, c-1, c-3. Value "a" comes first, and the two "b" claims are then
  // ordered by key, so the result does not depend on how the claims were gathered.
  const FoldText expected{{"subject c-3", "subject c-1", "subject c-2"}, {}};
  EXPECT_EQ(fold_text(fold_attribute_claims(gathered, SupersessionMap{})), expected);
}

}  // namespace
}  // namespace ovik_kl::d2
