/*
 * Checks how a neighbour's inputs become a hash, how that hash is set against the stored
 * watermark, and how the refine writers append rows. watermark_check gathers the inputs from the
 * ledger and returns their hash beside the one held by the latest watermark; the caller then
 * stores the new hash through write_refine_watermark. The fixture lists the refine schemas up
 * front because the writers are called directly, with no earlier step to register them. Each test
 * gets a ledger of its own.
 */
#include "kl/d2/conflicts/refine_inputs.hpp"

#include <gtest/gtest.h>

#include "kl/d2/tests/support/gate_rows.hpp"
#include "kl/d2/tests/support/runtime.hpp"

namespace ovik_kl::d2 {
namespace {

using namespace std::string_literals;
using testing::put_article;
using testing::put_override;
using testing::put_source;
using testing::TestRuntime;
using testing::written_text;

class RefineLedger : public ::testing::Test {
 protected:
  RefineLedger()
      : rt_({"SOURCE_FACT_V1", "AUTHORED_OVERRIDE_V1", "ARTICLE_V1", "REFINE_WATERMARK_V1", "REFINE_SIGNAL_V1",
             "REFINE_CONFLICT_V1"}) {
    // empty.md gets no source row, and neither does nothing.md below. One is a gap in the
    // neighbour's own sources, the other a gap in a seed's, and the hash input treats the two
    // differently.
    put_article(rt_, "n", {"n.md", "empty.md"});
    put_source(rt_, "d2:source:n-md", "N text");
    put_article(rt_, "s1", {"s1.md", "nothing.md"});
    put_source(rt_, "d2:source:s1-md", "S1");
    put_override(rt_, "d2:authored-override:s1:article", "s1", "article", "edit");
    put_override(rt_, "d2:authored-claim:n:k1", "n", "claim", "v1");
  }

  const core::fsl::FslIndex& index() { return rt_.log().index(); }

  TestRuntime rt_;
  // "missing" has no article row, so it must add nothing to the hash input.
  const std::vector<std::string> seeds_ = {"s1", "missing"};
  const RefineWorkerNames worker_ = {"openai", "gpt-x"};
};

TEST_F(RefineLedger, HashInputHoldsTheFiveLines) {
  // The own source without text still counts as "empty.md="; the seed's source without
  // text and the seed without an article are left out.
  EXPECT_EQ(neighbour_hash_input(index(), "n", seeds_, worker_),
            "neighbor:n\nn.md=N text\0empty.md=\nd2:authored-claim:n:k1=v1\ns1.md=S1\nedit\nworker:openai/gpt-x"s);
  // Empty parts still take up their line, so the worker line keeps its position.
  EXPECT_EQ(watermark_hash_input("x", {}, {}, {}, "p", "m"), "neighbor:x\n\n\n\nworker:p/m");
  // A neighbour without an article yields no check at all, which differs from a check that found
  // no watermark.
  EXPECT_EQ(watermark_check(index(), "missing", seeds_, worker_), std::nullopt);
}

TEST_F(RefineLedger, TheStoredWatermarkDecidesWhetherToLookAgain) {
  auto first = watermark_check(index(), "n", seeds_, worker_);
  ASSERT_TRUE(first.has_value());
  // The hash is pinned in full. A change to the order, separators or labels of the input changes
  // it, and then watermarks already stored would no longer match and their neighbours would be
  // asked again.
  EXPECT_EQ(*first, (WatermarkCheck{"eaaaa9ca281a5e775159f936ffd146a100623b66f2bd608d093241d8871d8962",
                                    std::nullopt, false}));

  json::object payload{{"neighbor_article", "n"}, {"input_hash", first->input_hash}, {"kind", "coupled"}};
  // The same payload twice gives two rows: equal content is not folded into one. The outer
  // expected carries a gate error, the inner optional the appended row.
  for (int run = 0; run < 2; ++run) {
    auto written = write_refine_watermark(rt_.runtime(), "n", payload);
    ASSERT_TRUE(written.has_value()) << written.error().display();
    ASSERT_TRUE(written->has_value()) << "the watermark must be appended on every write";
  }
  ASSERT_EQ(index().rows_for_key("d2:refine:watermark:n").size(), 2u);
  // The system fields come first and the payload follows in the order it was given.
  EXPECT_EQ(written_text(*index().rows_for_key("d2:refine:watermark:n").back()),
            R"({"_key":"d2:refine:watermark:n","_schema":"refine-watermark","_version":1,"_projection_version":1,)"
            R"("_actor":")" + rt_.actor_id() +
                R"(","_created_at":"2024-01-15T10:00:00.000Z","_intent_id":"d2-s8b-refine-0001",)"
                R"("_epistemic":"derived","neighbor_article":"n","input_hash":")" +
                first->input_hash + R"(","kind":"coupled"})");

  auto unchanged = watermark_check(index(), "n", seeds_, worker_);
  // Two equal hashes mean that nothing the neighbour depends on has changed.
  EXPECT_EQ(*unchanged, (WatermarkCheck{first->input_hash, first->input_hash, true}));

  // A watermark that holds no input hash (one written by hand) vouches for nothing.
  testing::accept_any_fields(rt_, "refine-watermark");
  testing::put_row(rt_, refine_watermark_key("n"), "refine-watermark", R"({"neighbor_article":"n","kind":"coupled"})");
  // The last member is true here although the hashes differ, so it is no sign of a match; the two
  // hashes have to be compared. The empty stored hash can never equal a computed one.
  EXPECT_EQ(*watermark_check(index(), "n", seeds_, worker_), (WatermarkCheck{first->input_hash, "", true}));
  // Makes a complete watermark the latest row again.
  ASSERT_TRUE(write_refine_watermark(rt_.runtime(), "n", payload));

  // Only the model name differs from worker_, and that alone changes the worker line.
  auto new_model = watermark_check(index(), "n", seeds_, RefineWorkerNames{"openai", "gpt-y"});
  EXPECT_NE(new_model->input_hash, first->input_hash);
  // A claim under a new key adds to the claims line, even with k1 left as it was.
  put_override(rt_, "d2:authored-claim:n:k2", "n", "claim", "v2");
  EXPECT_NE(watermark_check(index(), "n", seeds_, worker_)->input_hash, first->input_hash);
}

TEST_F(RefineLedger, WritersAppendANewVersionEachRun) {
  json::object coverage{{"kind", "coverage"}, {"seed_article", ""}, {"neighbor_article", ""}, {"link_marker", ""},
                        {"depth", 0}, {"grounded_in_seed", false}, {"grounded_in_neighbor", false},
                        {"reprojected", false}, {"rationale", "refine coverage: 0"}, {"worker_provider", "p"},
                        {"candidates", 0}};
  ASSERT_TRUE(write_refine_coverage(rt_.runtime(), coverage).has_value());
  // Only the count changes; the key stays, so the second write becomes a newer version under it.
  coverage["candidates"] = 3;
  ASSERT_TRUE(write_refine_coverage(rt_.runtime(), coverage).has_value());
  // Versions come oldest first, so back() is the one that holds 3.
  auto rows = index().rows_for_key(refine_coverage_key());
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(refine_coverage_key(), "d2:refine:coverage:d2-s8b-refine-0001");
  EXPECT_EQ(core::fsl::row_field_text(*rows.back(), "candidates"), "3");

  json::object article = testing::object_of(
      R"({"slug":"n","title":"T","tldr":"","facts":[],"tags":[],"article":"new","source_files":["n.md"],)"
      R"("fact_count":0,"grounded_fact_count":0,"size_bytes":3,"worker_provider":"p"})");
  // The intent id is the caller's choice here, whereas the watermark row above carries the cycle's
  // own.
  auto written = write_article_row(rt_.runtime(), "n", "d2-reproject-n", article);
  ASSERT_TRUE(written.has_value() && written->has_value());
  EXPECT_EQ(core::fsl::row_intent_id(*written->value()), "d2-reproject-n");
  // The fixture's article row and this new version.
  EXPECT_EQ(index().rows_for_key("d2:article:n").size(), 2u);

  // A refusal of the gate comes back unchanged.
  auto refused = write_refine_conflict(rt_.runtime(), "d2:refine:conflict:x", json::object{{"neighbor_article", 1}});
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(refused.error().is_rejected()) << refused.error().display();
}

}  // namespace
}  // namespace ovik_kl::d2
