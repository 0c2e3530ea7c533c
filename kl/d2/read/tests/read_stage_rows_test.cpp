/*
 * Exercises the row-level helpers of the read stages against a log held by a test runtime. Tests
 * that need stored claims first register a schema, then write rows through the gate, call the
 * helper and look at the newest row or the row count. The remaining tests are plain tables of
 * texts and handles that need no log. Each test builds its own runtime, so no rows carry over
 * between them.
 */
#include "kl/d2/read/read_stage_rows.hpp"

#include <gtest/gtest.h>

#include "kl/core/gate.hpp"
#include "kl/core/tests/support/rows.hpp"
#include "kl/d2/tests/support/gate_rows.hpp"
#include "kl/d2/tests/support/runtime.hpp"
#include "kl/js/stringify.hpp"

namespace ovik_kl::d2 {
namespace {

namespace json = boost::json;

using testing::TestRuntime;

// A claim row with the given members, stored as a writer of any version would store it;
// the schema checked here accepts any fields.
void put_claim(TestRuntime& rt, std::string_view key, json::value version, json::object members) {
  // The members are copied in after the stamped fields, so they follow them in the row, and a
  // member named like a stamped field would replace it. A failed ASSERT here leaves only this
  // helper and not the calling test.
  core::fsl::Row row;
  row["_key"] = key;
  row["_schema"] = "entity-claim";
  row["_version"] = std::move(version);
  row["_actor"] = "reader";
  row["_created_at"] = "2024-01-15T10:00:00.000Z";
  row["_intent_id"] = "read-1";
  row["_epistemic"] = "inferred";
  for (auto& member : members) row[member.key()] = member.value();
  auto written = core::gate_write(rt.log(), std::move(row));
  ASSERT_TRUE(written.has_value()) << written.error().display();
}

using ovik_kl::testing::payload_text;

TEST(ClaimJoinRow, WritesANewVersionWithTheRowReference) {
  TestRuntime rt({});
  // Loose definitions so rows of any version and field set pass the gate.
  for (std::uint64_t version : {2u, 6u}) {
    rt.log().registry().insert(core::schemas::SchemaDefinition{"entity-claim", version, "experimental", true, {}});
  }

  // The two rows cover both shapes of attributes. In c6 the old reference is replaced where it
  // stands, between name and k, and the other members keep their order. In c2 there are no
  // attributes, so an object holding only the reference is added.
  put_claim(rt, "c6", 6u, {{"value", "x"}, {"attributes", {{"name", "n"}, {"row", "old"}, {"k", 1}}}, {"realm", "r"}});
  put_claim(rt, "c2", 2u, {{"value", "y"}});

  struct Case {
    std::string_view key;
    std::uint64_t version;
    std::string payload;
  };
  const Case cases[] = {
      {"c6", 6, R"({"value":"x","attributes":{"name":"n","row":"r-9","k":1},"realm":"r"})"},
      {"c2", 2, R"({"value":"y","attributes":{"row":"r-9"}})"},
  };
  for (const Case& c : cases) {
    auto written = write_claim_join_row(rt.runtime(), "joins-1", c.key, "r-9");
    ASSERT_TRUE(written.has_value()) << written.error().display();
    EXPECT_TRUE(*written);
    // The last row of the key is the one just written. It keeps the version and epistemic of the
    // claim it follows, 6 or 2, but carries the intent id of the call, joins-1, in place of
    // read-1.
    const core::fsl::Row& row = *rt.log().index().rows_for_key(c.key).back();
    EXPECT_EQ(core::fsl::row_version(row), c.version) << c.key;
    EXPECT_EQ(row.at("_epistemic").as_string(), "inferred");
    EXPECT_EQ(row.at("_intent_id").as_string(), "joins-1");
    EXPECT_EQ(payload_text(row), c.payload) << c.key;
  }

  // A key with no rows is not an error: the call succeeds with false, and the unchanged count
  // shows that nothing was appended.
  std::uint64_t count = rt.log().count();
  auto none = write_claim_join_row(rt.runtime(), "joins-1", "missing", "r-9");
  ASSERT_TRUE(none.has_value());
  EXPECT_FALSE(*none);
  EXPECT_EQ(rt.log().count(), count);
}

TEST(JoinAbstention, RecordsAMalformedRecognitionJoin) {
  TestRuntime rt({"ABSTENTION_V1", "ABSTENTION_RETRY_V1"});
  // Taken before the call so that rows_after returns just what the call appended. Exactly one row
  // is expected, so this abstention adds no retry counter although that schema is registered.
  std::size_t before = rt.log().rows().size();
  auto recorded = record_join_abstention(rt.runtime(), "joins-2", "openai", "r-1", "bad-ref", "no such row");
  ASSERT_TRUE(recorded.has_value()) << recorded.error().display();
  auto rows = rt.rows_after(before);
  ASSERT_EQ(rows.size(), 1u);
  // The whole stored text is compared, so field order counts as well as values. The subject
  // row:r-1 appears in the key as row-r-1, and the detail is the reference and the reason joined
  // by a colon and a space.
  EXPECT_EQ(testing::written_text(*rows.front()),
            R"({"_key":"d2:abstain:recognition:row-r-1:malformed-output:da814dc4","_schema":"abstention",)"
            R"("_version":1,"_projection_version":1,"_actor":")" + rt.actor_id() +
                R"(","_created_at":"2024-01-15T10:00:00.000Z","_intent_id":"joins-2","_epistemic":"derived",)"
                R"("stage":"recognition","subject":"row:r-1","reason":"malformed-output",)"
                R"("detail":"bad-ref: no such row","worker_provider":"openai","retracted":false})");

  // With no schemas registered the gate refuses the row, and the helper hands that error to its
  // caller unchanged instead of dropping it.
  TestRuntime bare({});
  auto refused = record_join_abstention(bare.runtime(), "joins-2", "openai", "r-1", "bad-ref", "no such row");
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().display(), "FSL write rejected: no registered schema for 'abstention/1'");
}

TEST(OwnerHasMailAddress, NeedsOneHandleWithACanonicalAddress) {
  struct Case {
    std::vector<std::string> handles;
    bool has;
  };
  // One usable handle is enough, wherever it stands in the list, and it may be wrapped in a
  // display name. A bare name does not count, nor does an address with nothing before the at sign.
  const Case cases[] = {
      {{}, false},
      {{"Ana Example", "ana"}, false},
      {{"Ana Example", "Ana <Ana.Example@Example.com>"}, true},
      {{"@example.com"}, false},
  };
  for (const Case& c : cases) EXPECT_EQ(owner_has_mail_address(c.handles), c.has) << c.handles.size();
}

TEST(NewestCounterpartyIs, ComparesTheGroupIdOfTheNewestClaimRow) {
  TestRuntime rt({"ENTITY_CLAIM_V6"});
  testing::put_claim(rt, "k-standing", R"({"attributes":{"row":"d2:commitment:bo:1"}})");
  testing::put_claim(rt, "k-minted", R"({"value":"send the deck","object_slug":"bob"})");
  testing::put_claim(rt, "k-moved", R"({"attributes":{"row":"d2:commitment:bo:1"}})");
  // A second row under the same key. Its reference ends in bo:2, so k-moved no longer answers to
  // bo:1 even though its older row did.
  testing::put_claim(rt, "k-moved", R"({"attributes":{"row":"d2:commitment:bo:2"}})");
  testing::put_claim(rt, "k-no-committer", R"({"subject_slug":""})");
  SlugResolver merges = [](std::string_view slug) { return slug == "bob" ? std::string("bo") : std::string(slug); };

  auto is_standing = newest_counterparty_is(rt.runtime(), merges, "d2:commitment:bo:1");
  auto is_minted = newest_counterparty_is(rt.runtime(), merges, "d2:commitment:ana:59FD4056");
  std::vector<std::string> standing;
  std::vector<std::string> minted;
  // The last key was never written, so the predicates also have to answer false for a claim
  // without rows.
  for (std::string_view key : {"k-standing", "k-minted", "k-moved", "k-no-committer", "k-missing"}) {
    if (is_standing(key)) standing.emplace_back(key);
    if (is_minted(key)) minted.emplace_back(key);
  }
  EXPECT_EQ(standing, (std::vector<std::string>{"k-standing"}));
  EXPECT_EQ(minted, (std::vector<std::string>{"k-minted"}));
}

// A text is compared as a whole after normalising: "The Launch Plans!" equals the term "launch
// plan", while "launch" alone is outside it. Blank text is never outside, even when there are no
// terms, which sets it apart from the stop words below that become empty only by normalising.
TEST(TextOutsideTerms, ComparesNormalisedWords) {
  auto outside = text_outside_terms(TextSet{"launch plan"});
  auto outside_none = text_outside_terms(TextSet{});
  EXPECT_FALSE(outside(" \t "));
  EXPECT_FALSE(outside_none("   "));
  EXPECT_FALSE(outside("The Launch Plans!"));
  EXPECT_TRUE(outside("launch"));
  EXPECT_TRUE(outside_none("launch plan"));
  // A text of stop words only normalises to "", which is not a term.
  EXPECT_TRUE(outside("of the"));
}

}  // namespace
}  // namespace ovik_kl::d2

