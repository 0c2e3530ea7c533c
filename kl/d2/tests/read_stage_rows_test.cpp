/*
 * Checks that joining a claim to a row appends a further row under the claim's key, with the
 * reference set as "row" in its attributes and the rest of the payload kept. Claims are seeded
 * through the real gate, joined, and read back from the index as JSON text.
 */
#include "kl/d2/read_stage_rows.hpp"

#include <gtest/gtest.h>

#include "kl/core/gate.hpp"
#include "kl/d2/tests/support/runtime.hpp"
#include "kl/js/stringify.hpp"

namespace ovik_kl::d2 {
namespace {

namespace json = boost::json;

using testing::TestRuntime;

// A claim row with the given members, stored as a writer of any version would store it;
// the schema checked here accepts any fields.
void put_claim(TestRuntime& rt, std::string_view key, json::value version, json::object members) {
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

std::string payload_text(const core::fsl::Row& row) {
  json::object payload;
  for (const auto& member : row) {
    // Leaves out the system fields. The JSON object keeps insertion order, so comparing the text
    // checks the order of the members as well as their values.
    if (!member.key().starts_with('_')) payload[member.key()] = member.value();
  }
  return js::js_stringify(payload);
}

TEST(ClaimJoinRow, WritesANewVersionWithTheRowReference) {
  TestRuntime rt({});
  // Loose definitions so rows of any version and field set pass the gate.
  for (std::uint64_t version : {2u, 6u}) {
    rt.log().registry().insert(core::schemas::SchemaDefinition{"entity-claim", version, "experimental", true, {}});
  }

  put_claim(rt, "c6", 6u, {{"value", "x"}, {"attributes", {{"name", "n"}, {"row", "old"}, {"k", 1}}}, {"realm", "r"}});
  put_claim(rt, "c2", 2u, {{"value", "y"}});

  struct Case {
    std::string_view key;
    std::uint64_t version;
    std::string payload;
  };
  // In c6 the old "row" is replaced where it stood, between "name" and "k"; c2 has no attributes,
  // so the object is created after "value".
  const Case cases[] = {
      {"c6", 6, R"({"value":"x","attributes":{"name":"n","row":"r-9","k":1},"realm":"r"})"},
      {"c2", 2, R"({"value":"y","attributes":{"row":"r-9"}})"},
  };
  for (const Case& c : cases) {
    auto written = write_claim_join_row(rt.runtime(), "joins-1", c.key, "r-9");
    ASSERT_TRUE(written.has_value()) << written.error().display();
    EXPECT_TRUE(*written);
    // Rows of a key stand in append order, so the last is the one just written; its intent
    // "joins-1" tells it from the seeded "read-1".
    const core::fsl::Row& row = *rt.log().index().rows_for_key(c.key).back();
    // The new row keeps the schema version of the claim it follows: a version 2 claim stays at 2.
    EXPECT_EQ(core::fsl::row_version(row), c.version) << c.key;
    EXPECT_EQ(row.at("_epistemic").as_string(), "inferred");
    EXPECT_EQ(row.at("_intent_id").as_string(), "joins-1");
    EXPECT_EQ(payload_text(row), c.payload) << c.key;
  }

  std::uint64_t count = rt.log().count();
  // An unknown key is no error: the call succeeds with false and appends nothing.
  auto none = write_claim_join_row(rt.runtime(), "joins-1", "missing", "r-9");
  ASSERT_TRUE(none.has_value());
  EXPECT_FALSE(*none);
  EXPECT_EQ(rt.log().count(), count);
}

}  // namespace
}  // namespace ovik_kl::d2
