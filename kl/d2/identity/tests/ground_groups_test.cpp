#include "kl/d2/identity/ground_groups.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <string>
#include <vector>

#include "kl/core/fsl/index.hpp"
#include "kl/d2/tests/support/contact_ledger.hpp"
#include "kl/js/stringify.hpp"

namespace ovik_kl::d2 {
namespace {

namespace json = boost::json;
using Texts = std::vector<std::string>;
using testing::ContactLedger;

constexpr std::string_view kIntent = "d2-s3-recognition-0001";

class GroundGroupsTest : public ::testing::Test {
 protected:
  GroundGroupsTest() { ledger_.test_runtime().register_entry("GROUND_GROUP_V1"); }

  // An identity marker seen in the given mails; `network` puts it in the owner's
  // Network by the owner's ruling.
  void marker(std::string_view slug, const Texts& refs, bool network = true, std::string_view kind = "person") {
    json::object payload{{"slug", slug},
                         {"label", fmt::format("Label {}", slug)},
                         {"kind", "identity"},
                         {"entity_kind", kind},
                         {"status", "core"},
                         {"contains", json::array{}},
                         {"cited_ref", "d2:artifact:fixture"},
                         {"cited_quote", slug},
                         {"cited_span", json::array{0, 1}},
                         {"refs", ContactLedger::texts(refs)},
                         {"worker_provider", "fixture"},
                         {"handles", json::array{}}};
    ledger_.put("d2:identity:" + std::string(slug), "identity-marker", payload);
    if (network) ledger_.ruling(slug, true);
  }

  void stored_group(std::string_view id, const Texts& slugs, const Texts& refs, bool tombstoned = false) {
    ledger_.put("d2:group:" + std::string(id), "ground-group",
                json::object{{"id", id},
                             {"marker_slugs", ContactLedger::texts(slugs)},
                             {"artifact_refs", ContactLedger::texts(refs)},
                             {"tombstoned", tombstoned},
                             {"merged_into", tombstoned ? json::value("elsewhere") : json::value(nullptr)}});
  }

  // Plans and writes as the identity pass does; the payloads of the rows written, each
  // as its key and compact JSON.
  Texts run_pass(std::optional<std::size_t> limit = std::nullopt, std::optional<std::size_t> cap = std::nullopt) {
    const std::size_t before = ledger_.log().rows().size();
    const GroundGroupPlan plan = plan_ground_groups(ledger_.log(), limit, cap);
    auto written = ground_groups(ledger_.test_runtime().runtime(), kIntent, plan);
    EXPECT_TRUE(written.has_value()) << (written ? "" : written.error().display());
    Texts rows;
    for (const core::fsl::SharedRow& row : ledger_.test_runtime().rows_after(before)) {
      json::object payload;
      for (std::string_view field : {"id", "marker_slugs", "artifact_refs", "tombstoned", "merged_into"})
        payload[field] = row->at(field).to_json();
      rows.push_back(fmt::format("{} {}", core::fsl::row_key(*row), js::js_stringify(payload)));
    }
    return rows;
  }

  ContactLedger ledger_;
};

std::string live_row(std::string_view id, std::string_view slugs, std::string_view refs) {
  return fmt::format(R"(d2:group:{0} {{"id":"{0}","marker_slugs":{1},"artifact_refs":{2},"tombstoned":false,"merged_into":null}})",
                     id, slugs, refs);
}

TEST_F(GroundGroupsTest, NetworkMarkersJoinedByChainsOfSharedMail) {
  marker("cy", {"d2:artifact:m2"});
  marker("ann", {"d2:artifact:m1"});
  marker("bo", {"d2:artifact:m2", "d2:artifact:m1"});
  marker("ann-alt", {"d2:artifact:m1", "d2:artifact:m7"});
  ledger_.merge("ann-alt", "ann");
  marker("stranger", {"d2:artifact:m1"}, false);
  marker("noref", {});
  marker("dee", {"gmail:Msg/12"});

  EXPECT_EQ(identity_markers_with_merges(ledger_.log()),
            (std::vector<GroundMarker>{{"ann", "Label ann", "person", {"d2:artifact:m1"}},
                                       {"bo", "Label bo", "person", {"d2:artifact:m2", "d2:artifact:m1"}},
                                       {"cy", "Label cy", "person", {"d2:artifact:m2"}},
                                       {"dee", "Label dee", "person", {"gmail:Msg/12"}}}));
  EXPECT_EQ(run_pass(), (Texts{live_row("group-d2-artifact-m1", R"(["ann","bo","cy"])",
                                        R"(["d2:artifact:m1","d2:artifact:m2"])"),
                               live_row("group-gmail-Msg-12", R"(["dee"])", R"(["gmail:Msg/12"])")}));
  const core::fsl::SharedRow row = core::fsl::latest_row_by_key(ledger_.log().index(), "d2:group:group-gmail-Msg-12");
  EXPECT_EQ(core::fsl::row_intent_id(*row), kIntent);
  EXPECT_EQ(core::fsl::row_epistemic(*row), core::fsl::Epistemic::derived);

  // Nothing changed: nothing is written again.
  EXPECT_EQ(run_pass(), Texts{});
  EXPECT_EQ(current_ground_groups(ledger_.log()),
            (std::vector<GroundGroup>{
                {"group-d2-artifact-m1", {"ann", "bo", "cy"}, {"d2:artifact:m1", "d2:artifact:m2"}, std::nullopt, false},
                {"group-gmail-Msg-12", {"dee"}, {"gmail:Msg/12"}, std::nullopt, false}}));
}

TEST_F(GroundGroupsTest, NoNetworkMarkersWriteNothing) {
  marker("ann", {"m1"}, false);
  marker("bo", {}, true);
  EXPECT_EQ(run_pass(), Texts{});
}

TEST_F(GroundGroupsTest, MergingGroupKeepsTheLargerIdAndTombstonesTheOther) {
  marker("ann", {"m1"});
  marker("bo", {"m1", "m2"});
  stored_group("g-small", {"ann"}, {"m1"});
  stored_group("g-big", {"bo"}, {"m2", "m9"});
  stored_group("g-old", {"zed"}, {"m1"}, true);  // a tombstone takes no part
  stored_group("g-idle", {"cy"}, {"m5"});        // overlaps nothing: left alone
  EXPECT_EQ(run_pass(),
            (Texts{live_row("g-big", R"(["ann","bo"])", R"(["m1","m2"])"),
                   R"(d2:group:g-small {"id":"g-small","marker_slugs":["ann"],"artifact_refs":["m1"],"tombstoned":true,"merged_into":"g-big"})"}));
  EXPECT_EQ(run_pass(), Texts{});
}

TEST_F(GroundGroupsTest, ReorderedStoredListsAreRewrittenSorted) {
  marker("ann", {"m1"});
  marker("bo", {"m1"});
  stored_group("g1", {"bo", "ann"}, {"m1"});
  EXPECT_EQ(run_pass(), (Texts{live_row("g1", R"(["ann","bo"])", R"(["m1"])")}));
}

TEST_F(GroundGroupsTest, RefsAreCutToTheCapInCodeUnitOrder) {
  Texts refs;
  for (int n = 49; n >= 0; --n) refs.push_back(fmt::format("m{:02}", n));
  marker("ann", refs);
  const std::vector<ComputedGroundGroup> groups = compute_marker_groups(ledger_.log(), kGroundGroupRefCap);
  ASSERT_EQ(groups.size(), 1u);
  Texts smallest;
  for (int n = 0; n < 40; ++n) smallest.push_back(fmt::format("m{:02}", n));
  EXPECT_EQ(groups[0].artifact_refs, smallest);
}

TEST_F(GroundGroupsTest, LimitBoundsTheWritesOfOnePassAndDropsTheirTombstones) {
  for (int n = 0; n < 30; ++n) marker(fmt::format("p{:02}", n), {fmt::format("r{:02}", n)});
  stored_group("a-1", {"p00"}, {"r00", "zz"});
  stored_group("b-1", {"q"}, {"r00"});     // tombstoned into a-1 (fewer refs)
  stored_group("x-old", {"q"}, {"r29"});   // takes r29's group, which waits for a later pass
  stored_group("y-old", {"q"}, {"r29"});   // tombstoned into x-old, so it waits as well
  const Texts first = run_pass();
  ASSERT_EQ(first.size(), 25u);
  EXPECT_EQ(first.front(), live_row("a-1", R"(["p00"])", R"(["r00"])"));
  EXPECT_EQ(first[23], live_row("group-r23", R"(["p23"])", R"(["r23"])"));
  EXPECT_EQ(first.back(),
            R"(d2:group:b-1 {"id":"b-1","marker_slugs":["q"],"artifact_refs":["r00"],"tombstoned":true,"merged_into":"a-1"})");

  // The groups that waited are written by the next pass, with the tombstone they hold.
  Texts second;
  for (int n = 24; n < 29; ++n)
    second.push_back(live_row(fmt::format("group-r{}", n), fmt::format(R"(["p{}"])", n), fmt::format(R"(["r{}"])", n)));
  second.push_back(live_row("x-old", R"(["p29"])", R"(["r29"])"));
  second.push_back(
      R"(d2:group:y-old {"id":"y-old","marker_slugs":["q"],"artifact_refs":["r29"],"tombstoned":true,"merged_into":"x-old"})");
  EXPECT_EQ(run_pass(), second);
  EXPECT_EQ(run_pass(), Texts{});
}

TEST(GroundGroupSteps, IdsOverlapSearchAndKeptTombstones) {
  struct IdCase {
    std::string_view ref;
    std::string_view id;
  };
  const IdCase ids[] = {{"gmail:18c2AB", "group-gmail-18c2AB"},
                        {"::imap//Box 7::", "group-imap-Box-7"},
                        {"caf\u00e9-\u00e9t\u00e9", "group-caf-t"},
                        {"", "group-empty"}};
  for (const IdCase& c : ids) EXPECT_EQ(ground_group_id(c.ref), c.id) << c.ref;

  // The search passes over taken ids and groups without a shared ref, and resumes after
  // the group it found.
  const std::vector<GroundGroup> stored{{"g1", {}, {"m1", "m2"}, std::nullopt, false},
                                        {"g2", {}, {}, std::nullopt, false},
                                        {"g3", {}, {"m9"}, std::nullopt, false},
                                        {"g4", {}, {"m2", "m3", "m4"}, std::nullopt, false},
                                        {"g5", {}, {"m4"}, std::nullopt, false}};
  core::OrderedTextSet refs;
  for (std::string_view ref : {"m2", "m3", "m4"}) refs.insert(std::string(ref));
  core::OrderedTextSet taken;
  taken.insert("g5");
  std::vector<GroundOverlap> found;
  for (auto overlap = next_ground_overlap(stored, taken, refs, 0); overlap;
       overlap = next_ground_overlap(stored, taken, refs, overlap->position + 1))
    found.push_back(*overlap);
  EXPECT_EQ(found, (std::vector<GroundOverlap>{{0, 1}, {3, 3}}));
  EXPECT_EQ(next_ground_overlap(stored, taken, core::OrderedTextSet{}, 0), std::nullopt);

  const std::vector<LiveGroundGroup> kept{{"g1", {}, {}}, {"g4", {}, {}}};
  EXPECT_EQ(kept_ground_tombstones({{"a", "g4"}, {"b", "g9"}, {"c", "g1"}}, kept),
            (std::vector<GroundTombstone>{{"a", "g4"}, {"c", "g1"}}));
}

TEST(GroundGroupFold, MatchesComputedGroupsAgainstStoredOnes) {
  struct Case {
    std::string what;
    std::vector<GroundGroup> stored;
    std::vector<ComputedGroundGroup> computed;
    GroundGroupPlan expected;
  };
  const std::vector<Case> cases{
      {"no overlap: a new id from the first ref",
       {{"g1", {"x"}, {"m9"}, std::nullopt, false}},
       {{{"b", "a"}, {"imap:Box/7", "imap:Box/3"}}},
       {{{"group-imap-Box-3", {"a", "b"}, {"imap:Box/3", "imap:Box/7"}}}, {}}},
      {"equal sizes: the smaller id wins",
       {{"g2", {"x"}, {"m2"}, std::nullopt, false}, {"g1", {"y"}, {"m1"}, std::nullopt, false}},
       {{{"a"}, {"m1", "m2"}}},
       {{{"g1", {"a"}, {"m1", "m2"}}}, {{"g2", "g1"}}}},
      {"a stored group is matched by the first computed group only",
       {{"g1", {"x"}, {"m1", "m2"}, std::nullopt, false}},
       {{{"b"}, {"m2"}}, {{"a"}, {"m1"}}},
       {{{"g1", {"a"}, {"m1"}}, {"group-m2", {"b"}, {"m2"}}}, {}}},
      {"a group without refs",
       {},
       {{{"a"}, {}}},
       {{{"group-empty", {"a"}, {}}}, {}}},
  };
  for (const Case& c : cases) EXPECT_EQ(fold_ground_groups(c.stored, c.computed), c.expected) << c.what;
}

}  // namespace
}  // namespace ovik_kl::d2
