/*
 * Seeds a ledger with rows in their earlier shape, runs the ground map pass over them and
 * compares, as text, the rows the pass appended with the expected ones. The seeding helpers and
 * run_pass share one ledger_, and run_pass reports just the rows written after its own start, so
 * seeding has to come first. Rows are compared in write order and payload fields in sequence, so a
 * reordering in the pass fails a test. The three pass tests run it twice, since a second run over
 * the same ledger must write nothing. The slug prefix rule is tested on its own, without a ledger.
 */
#include "kl/d2/follow_up/ground_map_pass.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <string>
#include <vector>

#include "kl/core/fsl/index.hpp"
#include "kl/core/fsl/row.hpp"
#include "kl/core/tests/support/rows.hpp"
#include "kl/d2/follow_up/ground_map_retirements.hpp"
#include "kl/d2/rows/abstentions.hpp"
#include "kl/d2/tests/support/ground_ledger.hpp"
#include "kl/js/stringify.hpp"

namespace ovik_kl::d2 {
namespace {

namespace json = boost::json;
using MapRows = std::vector<std::string>;

class GroundMapPassTest : public ::testing::Test {
 protected:
  // Registration sits in the constructor so that the schemas are in place before a test body seeds
  // its first row.
  GroundMapPassTest() {
    for (std::string_view symbol : {"ARTICLE_V1", "SUBJECT_RECORD_V1", "SUBJECT_ARTICLE_V2", "REALM_MEMBERSHIP_V2"})
      ledger_.test_runtime().register_entry(symbol);
  }

  core::KlRuntime& runtime() { return ledger_.test_runtime().runtime(); }

  // Has no "tombstoned" field, so the test can see the pass add one at the end of the payload. The
  // size of 4 is the byte length of "text".
  void legacy_article(std::string_view slug) {
    ledger_.put(fmt::format("d2:article:{}", slug), "article",
                json::object{{"slug", slug},
                             {"title", "T"},
                             {"tldr", ""},
                             {"facts", json::array{}},
                             {"tags", json::array{}},
                             {"article", "text"},
                             {"source_files", json::array{}},
                             {"fact_count", 0},
                             {"grounded_fact_count", 0},
                             {"size_bytes", 4},
                             {"worker_provider", "old"}});
  }

  // With nullopt the "retired" field is absent, which is a different row from one that says false.
  void legacy_record(std::string_view slug, std::optional<bool> retired) {
    json::object payload{{"slug", slug},          {"label", "L"},           {"subject_kind", json::array{"topic"}},
                         {"claims", json::array{}}, {"involves", json::array{}}, {"sources", json::array{}},
                         {"conflicts", json::array{}}};
    // Goes in before input_hash, because the expected text of the retired record checks that the
    // flag keeps this position.
    if (retired) payload.emplace("retired", *retired);
    payload.emplace("input_hash", "h");
    ledger_.put(fmt::format("d2:record:{}", slug), "subject-record", payload);
  }

  // The trailing 2 agrees with the V2 schema registered in the constructor and with the v2 shown
  // by the rewritten row.
  void legacy_subject_article(std::string_view slug) {
    ledger_.put(fmt::format("d2:subject-article:{}", slug), "subject-article",
                json::object{{"slug", slug},
                             {"elements", json::array{}},
                             {"uncovered", json::array{}},
                             {"basis", "b"},
                             {"worker_provider", "old"}},
                2);
  }

  // The unit_ref is built as a project ref whatever the unit_kind, so apart from their keys p1 and
  // p2 differ in kind alone, and the kind must decide which one is retired.
  void realm_membership(std::string_view key, std::string_view unit_kind, std::optional<bool> retired) {
    json::object payload{{"unit_ref", fmt::format("d2:project:{}", key)},
                         {"unit_kind", unit_kind},
                         {"realm", "work"}};
    if (retired) payload.emplace("retired", *retired);
    for (auto&& [field, value] : json::object{{"member", true},
                                              {"score", 0.5},
                                              {"status", "core"},
                                              {"border_test", ""},
                                              {"rationale", "r"},
                                              {"worker_provider", "old"}})
      payload.emplace(field, value);
    ledger_.put(fmt::format("d2:realm:{}", key), "realm-membership", payload, 2);
  }

  // A failed ASSERT here leaves just this helper. The calling test records the failure and runs
  // on.
  void abstain(AbstentionStage stage, AbstentionReason reason, std::string_view subject) {
    const Abstention abstention{stage, reason, std::string(subject), "d", "p", std::nullopt};
    auto recorded = record_abstention(runtime(), "test-abstain", abstention, false);
    ASSERT_TRUE(recorded.has_value());
  }

  // Runs the pass; the rows it wrote as "key _version _epistemic _intent_id payload".
  MapRows run_pass(GroundMapOutcome* outcome = nullptr) {
    // Marks the end of the seeded rows, so that they stay out of the result.
    const std::size_t before = ledger_.log().rows().size();
    auto ran = ground_map_pass(runtime());
    // EXPECT rather than ASSERT, because a fatal assertion cannot be used in a function that
    // returns a value. On an error the outcome argument keeps what it held before.
    EXPECT_TRUE(ran.has_value()) << (ran ? "" : ran.error().display());
    if (outcome != nullptr && ran) *outcome = *ran;
    MapRows rows;
    for (const core::fsl::SharedRow& row : ledger_.test_runtime().rows_after(before)) {
      std::string line = fmt::format("{} v{} {} {}", core::fsl::row_key(*row), core::fsl::row_version(*row),
                                     core::fsl::row_field_text(*row, "_epistemic"), core::fsl::row_intent_id(*row));
      // Notices are shown by subject and retracted flag instead of their whole payload. Retry rows
      // are left out altogether, so a test does not see them even if the pass writes some.
      if (core::fsl::row_schema(*row) == "abstention")
        line += fmt::format(" {} retracted={}", core::fsl::row_field_text(*row, "subject"),
                            core::fsl::row_field_text(*row, "retracted"));
      else if (core::fsl::row_schema(*row) != "abstention-retry")
        line += " " + ovik_kl::testing::payload_text(*row);
      else
        continue;
      rows.push_back(std::move(line));
    }
    return rows;
  }

  testing::GroundLedger ledger_;
};

// Four units are retired: the articles, records and subject articles whose slug starts with
// "group-", and the project-subject membership p1. The near misses grouping-notes, groups-x and p2
// must stay untouched, as must the notice on grouping-notes.
TEST_F(GroundMapPassTest, RetiresLegacyUnitsOnceAndLiftsTheirNotices) {
  legacy_article("group-7f3a");
  legacy_article("grouping-notes");
  legacy_record("group-b", false);
  legacy_record("groups-x", std::nullopt);
  legacy_subject_article("group-c");
  realm_membership("p1", "project-subject", std::nullopt);
  realm_membership("p2", "article", std::nullopt);
  abstain(AbstentionStage::realm, AbstentionReason::over_size, "d2:article:group-7f3a");
  abstain(AbstentionStage::article, AbstentionReason::ungrounded, "group-7f3a");
  abstain(AbstentionStage::article, AbstentionReason::ungrounded, "grouping-notes");
  abstain(AbstentionStage::article, AbstentionReason::ungrounded, "subject-article:group-b");
  abstain(AbstentionStage::realm, AbstentionReason::ungrounded, "d2:project:p1");

  const std::string article_body =
      R"("title":"T","tldr":"","facts":[],"tags":[],"article":"text","source_files":[],"fact_count":0,)"
      R"("grounded_fact_count":0,"size_bytes":4,"worker_provider":"old")";
  const std::string realm_tail =
      R"("member":true,"score":0.5,"status":"core","border_test":"","rationale":"r","worker_provider":"old")";
  const MapRows first = run_pass();
  // Four retired units plus four lifted notices. The count is fatal because the fixed indexes
  // below would otherwise read past the end.
  ASSERT_EQ(first.size(), 8u);
  EXPECT_EQ(first[0], R"(d2:article:group-7f3a v1 derived d2-s3b-groundmap-0001 {"slug":"group-7f3a",)" + article_body +
                          R"(,"tombstoned":true})");

  // Keys of the rows written, in order, with the shape of each.
  MapRows keys;
  for (const std::string& line : first) keys.push_back(line.substr(0, line.find(' ')));
  // A unit's row is followed directly by the notices on it, before the next unit begins. The
  // article notices name their subject in two ways, by bare slug for an article and with a
  // "subject-article:" prefix for group-b.
  EXPECT_EQ(keys, (MapRows{"d2:article:group-7f3a",
                           abstention_key(AbstentionStage::realm, "d2:article:group-7f3a", AbstentionReason::over_size),
                           abstention_key(AbstentionStage::article, "group-7f3a", AbstentionReason::ungrounded),
                           "d2:record:group-b",
                           abstention_key(AbstentionStage::article, "subject-article:group-b",
                                          AbstentionReason::ungrounded),
                           "d2:subject-article:group-c", "d2:realm:p1",
                           abstention_key(AbstentionStage::realm, "d2:project:p1", AbstentionReason::ungrounded)}));
  // This record already held "retired":false, so the flag changes in place. The subject article
  // and the membership had no such field and get it at the end.
  EXPECT_EQ(first[3],
            R"(d2:record:group-b v1 derived d2-s3b-groundmap-0001 {"slug":"group-b","label":"L",)"
            R"("subject_kind":["topic"],"claims":[],"involves":[],"sources":[],"conflicts":[],"retired":true,)"
            R"("input_hash":"h"})");
  EXPECT_EQ(first[5],
            R"(d2:subject-article:group-c v2 derived d2-s3b-groundmap-0001 {"slug":"group-c","elements":[],)"
            R"("uncovered":[],"basis":"b","worker_provider":"old","retired":true})");
  // The membership row comes out as inferred, where the other retired units are derived.
  EXPECT_EQ(first[6], R"(d2:realm:p1 v2 inferred d2-s3b-groundmap-0001 {"unit_ref":"d2:project:p1",)"
                      R"("unit_kind":"project-subject","realm":"work",)" +
                          realm_tail + R"(,"retired":true})");
  // These indexes are the four notice rows in the key list above.
  for (std::size_t at : {1u, 2u, 4u, 7u}) EXPECT_NE(first[at].find("retracted=true"), std::string::npos) << first[at];

  EXPECT_EQ(run_pass(), MapRows{});
}

// Two of the five notices qualify. The others each miss by one part: the reason over_size, the
// stage article, or a subject that is an article.
TEST_F(GroundMapPassTest, LiftsOnlyOpenOutOfRealmNoticesOnMailsAndIdentities) {
  abstain(AbstentionStage::realm, AbstentionReason::out_of_realm, "d2:artifact:a1");
  // Same stage and subject as the notice before it. The reason is part of the key, so one can be
  // lifted while the other stays open.
  abstain(AbstentionStage::realm, AbstentionReason::over_size, "d2:artifact:a1");
  abstain(AbstentionStage::article, AbstentionReason::out_of_realm, "d2:artifact:a2");
  abstain(AbstentionStage::realm, AbstentionReason::out_of_realm, "d2:article:x");
  abstain(AbstentionStage::realm, AbstentionReason::out_of_realm, "d2:identity:kara");

  MapRows retracted;
  for (const std::string& line : run_pass()) retracted.push_back(line.substr(0, line.find(' ')));
  EXPECT_EQ(retracted,
            (MapRows{abstention_key(AbstentionStage::realm, "d2:artifact:a1", AbstentionReason::out_of_realm),
                     abstention_key(AbstentionStage::realm, "d2:identity:kara", AbstentionReason::out_of_realm)}));
  EXPECT_EQ(run_pass(), MapRows{});
}

TEST_F(GroundMapPassTest, CountsLiveGroupsAndWritesTheRelatednessRows) {
  // Spelling std::pair on the first entry fixes the element type for the bare braces after it.
  // group-b is tombstoned and merged into group-a, which leaves two live groups.
  for (auto [id, tombstoned] : {std::pair{"group-a", false}, {"group-b", true}, {"group-c", false}}) {
    ledger_.put(fmt::format("d2:group:{}", id), "ground-group",
                json::object{{"id", id},
                             {"marker_slugs", json::array{"kara"}},
                             {"artifact_refs", json::array{"m1"}},
                             {"tombstoned", tombstoned},
                             {"merged_into", tombstoned ? json::value("group-a") : json::value(nullptr)}});
  }
  ledger_.network_person("kara", {"kara@x.io"});
  ledger_.network_person("lio", {"lio@x.io"});
  // One mail in one thread between the two people gives the single relatedness row below, with
  // weight 0.5 and the rationale "1 shared thread, 1 mail".
  ledger_.mail("m1", {"kara@x.io", "lio@x.io"}, "t1");

  GroundMapOutcome outcome;
  EXPECT_EQ(run_pass(&outcome),
            MapRows{R"(d2:rel:ground:kara~lio v1 derived d2-ground-graph-rule {"from_marker":"d2:identity:kara",)"
                    R"("to_marker":"d2:identity:lio","weight":0.5,"rationale":"1 shared thread, 1 mail",)"
                    R"("worker_provider":"rule"})"});
  EXPECT_EQ(outcome, (GroundMapOutcome{{{"kara", "lio", 0.5}}, 2}));

  EXPECT_EQ(run_pass(&outcome), MapRows{});
  // The relatedness list is empty on the second run because it holds what that run wrote, while
  // the group count is taken afresh and is still 2.
  EXPECT_EQ(outcome, (GroundMapOutcome{{}, 2}));
}

// The prefix includes the hyphen and is case-sensitive. "grouping-notes" and "groups-x" fail at
// their sixth character, while a bare "group-" with nothing after it counts.
TEST(GroundSlugs, OnlyTheGroupPrefixMarksALegacyUnit) {
  EXPECT_TRUE(is_group_slug("group-7f3a"));
  EXPECT_TRUE(is_group_slug("group-"));
  EXPECT_FALSE(is_group_slug("grouping-notes"));
  EXPECT_FALSE(is_group_slug("groups-x"));
  EXPECT_FALSE(is_group_slug("Group-7f3a"));
}

}  // namespace
}  // namespace ovik_kl::d2
