/*
 * Records merge and suggestion rulings against a prepared ledger and checks two things for each
 * call: the outcome it returns and whether the log grew. Calls that meet an earlier ruling or an
 * impossible pair must leave the row count as it was. Where a row is written, its text is pinned
 * from the intent id to the end, so member order matters as well as values. The row's key carries
 * the ruling: a merge is keyed by its synonym, a suggestion by its sorted pair of slugs.
 */
#include "kl/d2/identity/identity_rulings.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <string>
#include <vector>

#include "kl/core/fsl/index.hpp"
#include "kl/d2/tests/support/contact_ledger.hpp"
#include "kl/d2/tests/support/gate_rows.hpp"

namespace ovik_kl::d2 {
namespace {

using testing::ContactLedger;
using testing::written_text;
using MergeKind = IdentityMergeOutcome::Kind;

// The fixed reason, rule and evidence come back in the pinned row text below as "same handle",
// "handle-join" and "handle"; change them together.
IdentityMergeRequest merge_of(std::string synonym, std::string master) {
  return IdentityMergeRequest{std::move(synonym), std::move(master), "same handle", MergeRule::handle_join,
                              MergeEvidence::handle};
}

TEST(RecordIdentityMerge, WritesOnlySafeMergesOverNoStandingRuling) {
  ContactLedger ledger;
  for (std::string_view slug : {"a", "b", "c", "d", "e", "f", "g"}) ledger.marker(slug, "Per Son", "person", {});
  ledger.marker("org", "Org Inc", "org", {});
  ledger.merge("c", "d");  // standing: c into d
  // A voided row that names no master still blocks e, so the outcome for e reports the requested
  // master a.
  ledger.put("d2:identity-merge:e", "identity-merge",
             boost::json::object{{"synonym_slug", "e"}, {"voided", true}, {"rationale", "owner reinstated"}});
  ledger.merge("g", "f");  // f adopted g, so g into f resolves f
  // For c into b the outcome names d, the master c already has, not the requested b. For f into g,
  // g resolves to f itself, so the merge would fold f into itself.
  struct Case {
    std::string synonym;
    std::string master;
    IdentityMergeOutcome outcome;
  } cases[] = {
      {"a", "a", {MergeKind::not_merged, "a"}},
      {"a", "org", {MergeKind::not_merged, "org"}},
      {"a", "nobody", {MergeKind::not_merged, "nobody"}},
      {"nobody", "a", {MergeKind::not_merged, "a"}},
      {"e", "a", {MergeKind::voided, "a"}},
      {"c", "b", {MergeKind::already_merged, "d"}},
      {"f", "g", {MergeKind::not_merged, "g"}},
  };
  // Counted after the setup rows, so the difference after the loop comes from the calls under test
  // alone.
  const std::uint64_t rows = ledger.log().count();
  for (const Case& c : cases) {
    auto outcome = record_identity_merge(ledger.test_runtime().runtime(), merge_of(c.synonym, c.master));
    ASSERT_TRUE(outcome.has_value()) << outcome.error().display();
    EXPECT_EQ(*outcome, c.outcome) << c.synonym << " into " << c.master;
  }
  EXPECT_EQ(ledger.log().count(), rows);

  // The row names the requested master, even though d is merged further.
  ledger.merge("d", "b");
  // The refusals of a above left no row behind, so a can still be merged here.
  auto written = record_identity_merge(ledger.test_runtime().runtime(), merge_of("a", "d"));
  ASSERT_TRUE(written.has_value()) << written.error().display();
  EXPECT_EQ(*written, (IdentityMergeOutcome{MergeKind::written, "d"}));
  const std::string text = written_text(*ledger.log().rows().back());
  // The comparison starts at the intent id and so leaves out the header members before it, such as
  // actor and creation time.
  EXPECT_EQ(text.substr(text.find("\"_intent_id\"")),
            R"("_intent_id":"d2-identity-fold","_epistemic":"inferred","synonym_slug":"a","master_slug":"d",)"
            R"("rationale":"same handle","evidence":"handle","rule":"handle-join"})");
  EXPECT_EQ(core::fsl::row_key(*ledger.log().rows().back()), "d2:identity-merge:a");
}

TEST(RecordIdentitySuggestion, OnePairIsSuggestedOnceWhateverBecameOfIt) {
  ContactLedger ledger;
  testing::TestRuntime& rt = ledger.test_runtime();
  rt.register_entry("IDENTITY_SUGGESTION_V1");
  // A failed recording throws, which lets the checks compare plain outcomes. Each label is built
  // from its slug, so a label that came apart from its slug would show in the row.
  auto suggest = [&](std::string keep, std::string fold) {
    IdentitySuggestionRequest request{keep, fold, "Label " + keep, "Label " + fold, "statement", "why", "m1", "quote"};
    auto outcome = record_identity_suggestion(rt.runtime(), request);
    if (!outcome) throw std::runtime_error(outcome.error().display());
    return *outcome;
  };
  EXPECT_EQ(suggest("y", "x"), SuggestionOutcome::written);
  // Both orders give the key that ends in x:y, so the swapped pair finds the first row.
  EXPECT_EQ(suggest("x", "y"), SuggestionOutcome::exists);
  const auto rows = ledger.log().index().rows_for_key("d2:identity-suggestion:x:y");
  ASSERT_EQ(rows.size(), 1u);
  const std::string text = written_text(*rows.front());
  EXPECT_EQ(text.substr(text.find("\"_intent_id\"")),
            R"("_intent_id":"d2-identity-suggest","_epistemic":"inferred","slugs":["x","y"],)"
            R"("labels":["Label x","Label y"],"evidence":"statement","rationale":"why","cited_ref":"m1",)"
            R"("cited_quote":"quote","status":"open"})");

  // The owner's acts rewrite the row under the same key as an observed row; a later
  // proposal of the pair, in either order, still finds it.
  const std::pair<std::string_view, std::string_view> rulings[] = {
      {"d2:identity-suggestion:p:q", R"("status":"dismissed")"},
      {"d2:identity-suggestion:r:s", R"("status":"accepted","merge_ref":"d2:identity-merge:s")"},
  };
  EXPECT_EQ(suggest("p", "q"), SuggestionOutcome::written);
  EXPECT_EQ(suggest("r", "s"), SuggestionOutcome::written);
  for (const auto& [key, status] : rulings) {
    // The slugs are cut from the end of the key: for a key ending in p:q, the third character from
    // the end is p and the last is q. This works only for slugs of one letter.
    testing::put_row(rt, key, "identity-suggestion",
                     fmt::format(R"({{"slugs":["{0}","{1}"],"labels":["Label {0}","Label {1}"],"evidence":"statement",)"
                                 R"("rationale":"why","cited_ref":"m1","cited_quote":"quote",{2}}})",
                                 key.substr(key.size() - 3, 1), key.substr(key.size() - 1), status),
                     core::fsl::Epistemic::observed);
  }
  const std::uint64_t before = ledger.log().count();
  EXPECT_EQ(suggest("q", "p"), SuggestionOutcome::exists);
  EXPECT_EQ(suggest("r", "s"), SuggestionOutcome::exists);
  EXPECT_EQ(ledger.log().count(), before);
}

}  // namespace
}  // namespace ovik_kl::d2
