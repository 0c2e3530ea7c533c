// The small readers and closures of the follow-ups over a real ledger.

#include "kl/d2/follow_up/follow_up_readers.hpp"

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kl/core/fsl/index.hpp"
#include "kl/d2/projects/project_records.hpp"
#include "kl/d2/rows/record_schemas.hpp"
#include "kl/d2/tests/support/gate_rows.hpp"
#include "kl/d2/tests/support/runtime.hpp"
#include "kl/js/stringify.hpp"

namespace ovik_kl::d2 {
namespace {

using testing::put_row;
using testing::TestRuntime;

void put_backfill_run(TestRuntime& rt, std::string_view key, std::string_view project) {
  boost::json::object members{{"project_slug", project}, {"trigger", "track-project"},
                              {"started_at", "a"},       {"ended_at", "b"},
                              {"tiers", boost::json::array{}}};
  put_row(rt, key, "project-backfill-run", js::js_stringify(members));
}

TEST(FollowUpReaders, TheNextBackfillRunCountsDistinctRunKeysOfTheProject) {
  TestRuntime rt({"PROJECT_BACKFILL_RUN_V1"});
  EXPECT_EQ(next_backfill_run_number(rt.runtime(), "alpha"), 1u);
  for (std::string_view key : {"d2:backfill:alpha:1", "d2:backfill:alpha:2"}) {
    put_backfill_run(rt, key, "alpha");
    put_backfill_run(rt, key, "alpha");
  }
  put_backfill_run(rt, "d2:backfill:beta:1", "beta");
  EXPECT_EQ(next_backfill_run_number(rt.runtime(), "alpha"), 3u);
  EXPECT_EQ(next_backfill_run_number(rt.runtime(), "beta"), 2u);
}

TEST(FollowUpReaders, TheClockReadTakesItsSlugOnceAndFindsTheNewestRunOfIt) {
  TestRuntime rt({"PROJECT_BACKFILL_RUN_V1"});
  EXPECT_EQ(latest_backfill_run(rt.runtime(), "alpha"), nullptr);
  put_backfill_run(rt, "d2:backfill:alpha:1", "alpha");
  put_backfill_run(rt, "d2:backfill:alpha:2", "alpha");
  put_backfill_run(rt, "d2:backfill:beta:1", "beta");

  std::optional<std::string> slot = "alpha";
  std::optional<BackfillClockReading> reading;
  backfill_clock_read(rt.runtime(), slot, reading);
  EXPECT_FALSE(slot.has_value());
  ASSERT_TRUE(reading.has_value());
  EXPECT_EQ(reading->now, testing::kTestNowText);
  ASSERT_NE(reading->latest_run, nullptr);
  EXPECT_EQ(core::fsl::row_key(*reading->latest_run), "d2:backfill:alpha:2");

  // A second run finds the slot empty and reads nothing: the clock has moved, the
  // reading has not.
  rt.set_now(testing::kInvalidTime);
  backfill_clock_read(rt.runtime(), slot, reading);
  EXPECT_EQ(reading->now, testing::kTestNowText);

  slot = "gamma";
  backfill_clock_read(rt.runtime(), slot, reading);
  EXPECT_EQ(reading->now, "");  // outside the ECMAScript date range
  EXPECT_EQ(reading->latest_run, nullptr);
}

TEST(FollowUpReaders, TheOwnerAddressesJoinProspectAndIdentityHandlesOnce) {
  TestRuntime rt({"PROSPECT_V1", "IDENTITY_MARKER_V1"});
  put_row(rt, "d2:prospect:owner", "prospect", R"({"name":"Oren","handles":["Oren@Brindle.io"]})");
  put_row(rt, "d2:identity:oren", "identity-marker",
          R"({"slug":"oren","label":"Oren","kind":"identity","entity_kind":"person","status":"core","contains":[],)"
          R"("cited_ref":"","cited_quote":"","cited_span":[0,1],"refs":[],"worker_provider":"p",)"
          R"("handles":["Oren Talby <oren@brindle.io>","o.talby+news@gmail.com"]})");
  EXPECT_EQ(owner_address_set(rt.runtime()).texts(),
            (std::vector<std::string>{"oren@brindle.io", "otalby@gmail.com"}));
}

TEST(FollowUpReaders, ASpreadSuggestionCarriesItsCountsAsTheRationale) {
  TestRuntime rt;
  ASSERT_TRUE(register_project_schemas(rt.runtime()));
  TermSpreadOffer spread;
  spread.offer.label = "Kestrel";
  spread.offer.cited_ref = "mail-1";
  spread.offer.cited_quote = "the quote";
  spread.offer.rationale = "the caller's own words";
  spread.offer.term_spread = true;
  spread.offer.claim_count = 12;
  spread.claims = 12;
  spread.threads = 4;
  auto offered = offer_spread_suggestion(rt.runtime(), "d2-spread-0001", spread);
  ASSERT_TRUE(offered) << offered.error().display();
  EXPECT_EQ(*offered, (OfferResult{"kestrel", OfferOutcome::suggested}));
  core::fsl::SharedRow row = core::fsl::latest_row_by_key(rt.log().index(), "d2:project-suggestion:kestrel");
  ASSERT_TRUE(row);
  EXPECT_EQ(core::fsl::row_field_text(*row, "rationale"), "12 claims across 4 threads");
  EXPECT_EQ(core::fsl::row_field_text(*row, "evidence"), "term-spread");
  EXPECT_EQ(core::fsl::row_field_text(*row, "claim_count"), "12");
  EXPECT_EQ(core::fsl::row_intent_id(*row), "d2-spread-0001");

  // A word that names a tracked program writes nothing and says so.
  ProjectRecord tracked;
  tracked.slug = "osprey";
  tracked.label = "Osprey";
  tracked.status = ProjectStatus::tracked;
  ASSERT_TRUE(project_marker_draft(rt.runtime(), "test-intent", tracked, core::fsl::Epistemic::observed));
  const std::size_t rows = rt.log().rows().size();
  spread.offer.label = "OSPREY";
  auto named = offer_spread_suggestion(rt.runtime(), "d2-spread-0002", spread);
  ASSERT_TRUE(named) << named.error().display();
  EXPECT_EQ(*named, (OfferResult{"osprey", OfferOutcome::tracked}));
  EXPECT_EQ(rt.log().rows().size(), rows);
}

TEST(FollowUpReaders, ClosuresResolveProjectsBeforeTheVocabulary) {
  ProjectRecords tracked;
  ProjectRecord merged;
  merged.slug = "apollo-old";
  merged.merged_into = "apollo";
  tracked.put("apollo-old", merged);
  ProjectRecord survivor;
  survivor.slug = "apollo";
  tracked.put("apollo", survivor);
  VocabFold vocabulary;
  vocabulary.put("apollo-old", "vocab-master");
  vocabulary.put("moon", "luna");

  auto canonical = project_or_vocabulary_canonical(tracked, vocabulary);
  EXPECT_EQ(canonical("apollo-old"), "apollo");
  EXPECT_EQ(canonical("moon"), "luna");
  EXPECT_EQ(canonical("sun"), "sun");
  auto member = project_membership_test(tracked);
  EXPECT_TRUE(member("apollo"));
  EXPECT_FALSE(member("moon"));

  core::OrderedTextMap<std::vector<ClaimProjectLink>> lists;
  ClaimProjectLink link;
  link.key = "d2:link:c:apollo";
  lists.put("c", {link});
  auto lookup = list_lookup(lists);
  ASSERT_EQ(lookup("c").size(), 1u);
  EXPECT_EQ(lookup("c")[0].key, "d2:link:c:apollo");
  EXPECT_TRUE(lookup("missing").empty());

  using Forwarder = OptionalCallbackForwarder<int, int, int, int>;
  Forwarder held([](const int& a, const int& b, int value, const int& given) { return a + b + value + given; }, 1, 2);
  EXPECT_EQ(held(10, 100), 113);
  Forwarder empty({}, 1, 2);
  EXPECT_EQ(empty(10, 100), 10);
}

}  // namespace
}  // namespace ovik_kl::d2
