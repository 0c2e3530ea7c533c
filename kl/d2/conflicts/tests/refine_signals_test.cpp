/*
 * Checks which article pairs are signalled as cycles and what a signal row holds, by calling the
 * code on a test runtime and reading back the rows it added to the ledger. Whole rows are compared
 * as text, so field order counts as well as values. Both ledger tests repeat their call, because
 * signals are versioned by key: a repeat appends a row under the same key and leaves the first in
 * place.
 */
#include "kl/d2/conflicts/refine_signals.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <string>
#include <vector>

#include "kl/d2/tests/support/runtime.hpp"

namespace ovik_kl::d2 {
namespace {

using testing::TestRuntime;
using testing::written_text;

core::OrderedTextSet text_set(std::initializer_list<std::string_view> texts) {
  core::OrderedTextSet set;
  for (std::string_view text : texts) set.insert(text);
  return set;
}

RefineMarker bearer(std::string slug, std::vector<std::string> article_refs) {
  return RefineMarker{std::move(slug), std::move(article_refs), "", ""};
}

// from is a row count taken before the call under test, so the result holds just the newer rows'
// keys, in ledger order and with repeats kept.
std::vector<std::string> keys_after(TestRuntime& rt, std::size_t from) {
  std::vector<std::string> keys;
  for (const core::fsl::SharedRow& row : rt.rows_after(from)) keys.emplace_back(core::fsl::row_key(*row));
  return keys;
}

TEST(IsCoupledArticle, NeedsTheOtherMarkersArticleAndTheAllowedSet) {
  // The empty ref stands in both the marker and the allowed set, so the false answer for it comes
  // from its being empty and not from a missing entry.
  const RefineMarker other = bearer("m2", {"a", "b", ""});
  const core::OrderedTextSet allowed = text_set({"a", "c", ""});
  EXPECT_TRUE(is_coupled_article(other, allowed, "a"));
  EXPECT_FALSE(is_coupled_article(other, allowed, "b"));  // not allowed
  EXPECT_FALSE(is_coupled_article(other, allowed, "c"));  // not the other marker's
  EXPECT_FALSE(is_coupled_article(other, allowed, ""));
}

TEST(RefineCoupledSignals, SignalsEachTouchedArticlePairOfAMutualMarkerPairOnce) {
  TestRuntime rt({"REFINE_SIGNAL_V1"});
  // m1 lists its articles unsorted and b twice, yet the pairs expected below are sorted and appear
  // once.
  const std::vector<RefineMarker> markers = {
      bearer("m1", {"c", "b", "out", "a", "b"}), bearer("m2", {"a", "b", "c", "out"}),
      bearer("m3", {"a", "b"}),                  bearer("m4", {"a", "b"}),
      bearer("m5", {"a", "b"}),                  bearer("m6", {"b", "a"})};
  // m1~m2 is mutual; m3~m4 goes one way; m5~m6 ties a and b again, already signalled.
  const core::OrderedTextSet links = text_set({"m2~m1", "m1~m2", "m3~m4", "m6~m5", "m5~m6", "nolink", "m7~m8", "m8~m7"});
  // "out" belongs to m1 and m2 but is not touched, so no pair holds it. "nolink" has no separator,
  // and m7 and m8 name no marker above; such links are passed over.
  const core::OrderedTextSet touched = text_set({"a", "b", "c"});
  std::vector<ClosedRelation> relations;
  const std::size_t before = rt.log().rows().size();

  ASSERT_TRUE(refine_coupled_signals(rt.runtime(), markers, links, touched, relations, "openai"));

  const std::vector<std::string> pair = {"m1", "m2"};
  EXPECT_EQ(relations, (std::vector<ClosedRelation>{{"a", "b", pair}, {"a", "c", pair}, {"b", "c", pair}}));
  EXPECT_EQ(keys_after(rt, before), (std::vector<std::string>{"d2:refine:cycle:a~b", "d2:refine:cycle:a~c",
                                                              "d2:refine:cycle:b~c"}));
  // The key names just the two articles, so another marker pair over a and b would land on this
  // same key; the row holds m1+m2 and not m5+m6.
  EXPECT_EQ(written_text(*rt.rows_after(before).front()),
            fmt::format(R"({{"_key":"d2:refine:cycle:a~b","_schema":"refine-signal","_version":1,)"
                        R"("_projection_version":1,"_actor":"{}","_created_at":"2024-01-15T10:00:00.000Z",)"
                        R"("_intent_id":"d2-s8b-refine-0001","_epistemic":"derived","kind":"cycle",)"
                        R"("seed_article":"a","neighbor_article":"b","link_marker":"m1+m2","depth":1,)"
                        R"("grounded_in_seed":true,"grounded_in_neighbor":true,"reprojected":false,)"
                        R"("rationale":"coupled-knowledge: 'a' and 'b' both bear the mutually-related markers )"
                        R"x('m1'~'m2' → a closed relation; SIGNAL only (depth-1, not followed)",)x"
                        R"("worker_provider":"openai"}})",
                        rt.actor_id()));

  // A second cycle appends new versions under the same keys.
  ASSERT_TRUE(refine_coupled_signals(rt.runtime(), markers, links, touched, relations, "openai"));
  EXPECT_EQ(rt.log().index().rows_for_key("d2:refine:cycle:a~b").size(), 2u);
  // relations is added to and not cleared: 3 from the first call and 3 from the second. What was
  // already signalled is remembered within one call, not across calls.
  EXPECT_EQ(relations.size(), 6u);
}

TEST(RefineNeighborSignal, WritesOneVersionPerCallUnderTheKindSeedAndNeighbour) {
  TestRuntime rt({"REFINE_SIGNAL_V1"});
  const RefineSignal signal{"s", "n", "m1", true, false, false, RefineSignalKind::abstain};
  ASSERT_TRUE(refine_neighbor_signal(rt.runtime(), signal, false, "nothing imported", "openai"));
  ASSERT_TRUE(refine_neighbor_signal(rt.runtime(), signal, false, "nothing imported", "openai"));
  const auto rows = rt.log().index().rows_for_key("d2:refine:abstain:s:n");
  ASSERT_EQ(rows.size(), 2u);
  // The last row is the second call's, and its _version is still 1, so that field does not count
  // the rows under a key.
  EXPECT_EQ(written_text(*rows.back()),
            fmt::format(R"({{"_key":"d2:refine:abstain:s:n","_schema":"refine-signal","_version":1,)"
                        R"("_projection_version":1,"_actor":"{}","_created_at":"2024-01-15T10:00:00.000Z",)"
                        R"("_intent_id":"d2-s8b-refine-0001","_epistemic":"derived","kind":"abstain",)"
                        R"("seed_article":"s","neighbor_article":"n","link_marker":"m1","depth":1,)"
                        R"("grounded_in_seed":true,"grounded_in_neighbor":false,"reprojected":false,)"
                        R"("rationale":"nothing imported","worker_provider":"openai"}})",
                        rt.actor_id()));
}

}  // namespace
}  // namespace ovik_kl::d2
