/*
 * Checks which articles a set of seeds reaches through markers, links and the vocab fold, and how
 * those inputs are read from a ledger. refine_candidates is fed hand-made RefineInputs, case by
 * case, and merges what each seed reaches into one ordered map. refine_inputs_task is run once on
 * a real test ledger to show which rows become seeds and links.
 */
#include "kl/d2/conflicts/refine_neighbors.hpp"

#include <gtest/gtest.h>

#include "kl/d2/tests/support/gate_rows.hpp"
#include "kl/d2/tests/support/runtime.hpp"

namespace ovik_kl::d2 {
namespace {

using testing::put_article;
using testing::put_override;
using testing::put_row;
using testing::TestRuntime;

// The last two texts stay empty in every case here.
RefineMarker refine_marker_of(std::string slug, std::vector<std::string> refs) { return RefineMarker{std::move(slug), std::move(refs), "", ""}; }

core::OrderedTextSet refine_link_set(std::initializer_list<std::string_view> texts) {
  core::OrderedTextSet set;
  for (std::string_view text : texts) set.insert(text);
  return set;
}

// Candidate slug → (seeds, link marker), in candidate order.
using CandidateList = std::vector<std::pair<std::string, std::pair<std::vector<std::string>, std::string>>>;

// Flattens the map into a list, so that a comparison checks the order of the candidates as well as
// their content.
CandidateList listed_candidates(const core::OrderedTextMap<RefineCandidate>& candidates) {
  CandidateList out;
  for (const auto& [slug, candidate] : candidates.entries()) {
    out.push_back({slug, {candidate.seeds.texts(), candidate.link_marker}});
  }
  return out;
}

// In the merge case s sits in marker c, which folds into a, so the refs of both count: n1 is
// reached through c and n2 through a. In the two-seed case n is linked by m1, the smaller of the
// markers of "a"; m0 is smaller still but belongs to the later seed b. In the last case t precedes
// s because the neighbours of the first seed are listed first.
TEST(RefineCandidates, FollowMarkersLinksAndTheVocabFold) {
  VocabFold fold_c_into_a;
  fold_c_into_a.put("c", "a");
  struct Case {
    const char* name;
    std::vector<RefineMarker> markers;
    core::OrderedTextSet links;
    VocabFold fold;
    std::vector<std::string> seeds;
    CandidateList expected;
  } cases[] = {
      {"a link followed backwards", {refine_marker_of("a", {"n1"}), refine_marker_of("b", {"s", "n2"})}, refine_link_set({"a~b"}), {},
       {"s"}, {{"n1", {{"s"}, "a"}}, {"n2", {{"s"}, "b"}}}},
      {"a vocab merge makes the master a seed marker; the link marker stays the record's own",
       {refine_marker_of("a", {"n2"}), refine_marker_of("c", {"s", "n1"})}, {}, fold_c_into_a, {"s"},
       {{"n1", {{"s"}, "c"}}, {"n2", {{"s"}, "a"}}}},
      {"two seeds reach one neighbour; the first seed's smallest marker links it",
       {refine_marker_of("m0", {"b", "n"}), refine_marker_of("m1", {"a", "n"}), refine_marker_of("m2", {"a", "n"})}, {}, {}, {"a", "b"},
       {{"n", {{"a", "b"}, "m1"}}}},
      {"a seed with no marker has no neighbour", {refine_marker_of("m", {"x", "y"})}, refine_link_set({"m~q", "q~m"}), {}, {"s"}, {}},
      {"a seed is never its own neighbour, but may be another seed's",
       {refine_marker_of("m", {"s", "s", "t"})}, {}, {}, {"s", "t"}, {{"t", {{"s"}, "m"}}, {"s", {{"t"}, "m"}}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The case is const, so its parts are copied and can be used again in the loop below.
    RefineInputs inputs{c.markers, c.links, c.fold, c.seeds};
    EXPECT_EQ(listed_candidates(refine_candidates(inputs)), c.expected);
    for (const std::string& seed : c.seeds) {
      // Asked for each seed separately, since the merged map may rightly hold a seed that another
      // seed reached.
      EXPECT_EQ(refine_neighbors_of_seed(seed, c.markers, c.links, c.fold).find(seed), nullptr);
    }
  }
}

TEST(RefineInputsTask, ReadsSeedsAndPrefixedLinksFromTheLedger) {
  TestRuntime rt({"SOURCE_FACT_V1", "AUTHORED_OVERRIDE_V1", "ARTICLE_V1", "MARKER_V1", "RELATEDNESS_V1"});
  // beta is written before alpha, while the seeds are expected in alphabetical order.
  put_article(rt, "beta", {"b.md"});
  put_article(rt, "alpha", {"a.md"});
  put_override(rt, "d2:authored-override:beta:claim", "beta", "claim", "one");
  // A second claim of beta under the other key prefix: both prefixes count, yet beta is listed as
  // a seed once.
  put_override(rt, "d2:authored-claim:beta:0000000000000001", "beta", "claim", "two");
  put_override(rt, "d2:authored-override:alpha:article", "alpha", "article", "prose");
  // A claim of an article that has no row makes no seed.
  put_override(rt, "d2:authored-override:ghost:claim", "ghost", "claim", "three");
  // The marker prefix stands on one side here and on the other side in the next row. Both are
  // stripped, so the two rows give the same link a~b, which the set holds once.
  put_row(rt, "d2:relatedness:1", "relatedness",
          R"({"from_marker":"d2:marker:a","to_marker":"b","weight":1,"rationale":"r","worker_provider":"p"})");
  put_row(rt, "d2:relatedness:2", "relatedness",
          R"({"from_marker":"a","to_marker":"d2:marker:b","weight":1,"rationale":"r","worker_provider":"p"})");

  auto inputs = refine_inputs_task(rt.runtime());
  ASSERT_TRUE(inputs) << inputs.error().display();
  EXPECT_EQ(inputs->seeds, (std::vector<std::string>{"alpha", "beta"}));
  EXPECT_EQ(inputs->links.texts(), (std::vector<std::string>{"a~b"}));
  // The step registered the refine row kinds.
  EXPECT_NE(rt.log().registry().contains("refine-watermark", 1), nullptr);
}

}  // namespace
}  // namespace ovik_kl::d2
