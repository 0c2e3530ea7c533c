/*
 * Checks the tool definitions an agent is offered: their names, hints, descriptions, input schemas
 * and order, and how the schemas behind them are cached. One table, kDefinitionCases, drives the
 * per-tool checks and also stands for the listing order. Listed schemas are compared as text with
 * files in the data/input_schemas directory beside this source. The last two tests look at the
 * cache itself, which is kept per thread: a second build on a thread makes no new schema, and two
 * threads share none.
 */
#include "app/src/agent/tools/tool_definitions.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "kl/js/compact_json.hpp"

namespace zelto::agent::tool_definitions_tests {
namespace {

// The path is built from __FILE__, so the source tree must still be where it was compiled when the
// test runs. A file that cannot be opened fails the expectation but does not stop the test; the
// comparison that follows then fails too.
std::string golden_input_schema(std::string_view tool) {
  const std::filesystem::path path =
      std::filesystem::path(__FILE__).parent_path() / "data" / "input_schemas" / (std::string(tool) + ".json");
  std::ifstream in(path, std::ios::binary);
  EXPECT_TRUE(in) << path;
  std::stringstream text;
  text << in.rdbuf();
  std::string golden = text.str();
  // One final newline, such as an editor leaves, is dropped because the compact text has none.
  // Anything else, including a second newline, counts as a difference.
  if (!golden.empty() && golden.back() == '\n') golden.pop_back();
  return golden;
}

// Keys come back in the object's own insertion order, so a comparison with a vector pins the order
// of the keys as well as their presence.
std::vector<std::string> keys_of(const json::object& object) {
  std::vector<std::string> keys;
  for (const auto& member : object) keys.emplace_back(member.key());
  return keys;
}

// These hints are compared as compact text, so key order and spacing count. A reading tool states
// only readOnlyHint, while the two kinds of writing tool differ in destructiveHint alone.
constexpr std::string_view kRead = R"({"readOnlyHint":true})";
constexpr std::string_view kAdding = R"({"destructiveHint":false,"idempotentHint":true})";
constexpr std::string_view kRemoving = R"({"destructiveHint":true,"idempotentHint":true})";

// One row for each tool. The row's position matters too, because the order test compares the
// listing with this table index by index.
struct DefinitionCase {
  Tool (*build)();
  std::string_view name;
  ToolRecordKind record;
  std::string_view annotations;
  // Size in bytes of the description. A change of wording that alters the length fails here, and
  // the number has to be updated with the text.
  std::size_t description_length;
};

// In the order of the listing.
const std::vector<DefinitionCase> kDefinitionCases = {
    {&add_note_tool_definition, "add_note", ToolRecordKind::add_note, kAdding, 90},
    {&answer_commitment_tool_definition, "answer_commitment", ToolRecordKind::answer_commitment, kAdding, 155},
    {&find_contact_tool_definition, "find_contact", ToolRecordKind::find_contact, kRead, 137},
    {&get_project_tool_definition, "get_project", ToolRecordKind::get_project, kRead, 98},
    {&get_source_tool_definition, "get_source", ToolRecordKind::get_source, kRead, 99},
    {&list_commitments_tool_definition, "list_commitments", ToolRecordKind::list_commitments, kRead, 498},
    {&list_projects_tool_definition, "list_projects", ToolRecordKind::list_projects, kRead, 237},
    {&record_fact_tool_definition, "record_fact", ToolRecordKind::record_fact, kAdding, 195},
    {&retract_fact_tool_definition, "retract_fact", ToolRecordKind::retract_fact, kRemoving, 99},
    {&search_tool_definition, "search", ToolRecordKind::search, kRead, 110},
    {&track_project_tool_definition, "track_project", ToolRecordKind::track_project, kAdding, 84},
    {&untrack_project_tool_definition, "untrack_project", ToolRecordKind::untrack_project, kRemoving, 77},
};

TEST(ToolDefinitions, EachDefinitionWritesItsFourKeysHintsDescriptionAndTheCachedSchema) {
  for (const DefinitionCase& c : kDefinitionCases) {
    SCOPED_TRACE(c.name);
    const Tool tool = c.build();
    EXPECT_EQ(tool.name, c.name);
    EXPECT_EQ(tool.record, c.record);

    // The order name, description, inputSchema, annotations is part of what is checked: the same
    // four keys in another order would fail.
    const json::object written = tool_definition_json(tool);
    EXPECT_EQ(keys_of(written), (std::vector<std::string>{"name", "description", "inputSchema", "annotations"}));
    EXPECT_EQ(ovik_kl::js::compact_json_text(written.at("annotations")), c.annotations);

    EXPECT_EQ(tool.description.size(), c.description_length);
    // Accepts 0x20 to 0x7e, so line breaks, tabs and DEL fail. Bytes of a multi-byte character
    // fail as well, whether char is signed (they are negative, below 0x20) or unsigned (they are
    // above 0x7e).
    EXPECT_TRUE(std::all_of(tool.description.begin(), tool.description.end(),
                            [](char ch) { return ch >= 0x20 && ch < 0x7f; }))
        << "one line of plain ASCII";

    // The cache's own object, and so the hand-written listed schema.
    EXPECT_EQ(tool.input_schema.get(), cached_input_schema(c.record).get());
    // The address check above shows that the definition holds the cached object, and this one
    // shows that its content is the expected schema. Neither implies the other.
    EXPECT_EQ(ovik_kl::js::compact_json_text(written.at("inputSchema")), golden_input_schema(c.name));
    // The generated document the listed one was trimmed from keeps its title.
    EXPECT_EQ(cached_record_schema(c.record)->at("title").as_string(), record_spec(c.record).name);
  }
}

TEST(ToolDefinitions, TheBuildOfAllTwelveIsInListingOrder) {
  const auto tools = tool_definitions();
  // Has to be an assertion that stops the test, since the loop below uses the index of one list in
  // the other.
  ASSERT_EQ(tools.size(), kDefinitionCases.size());
  for (std::size_t i = 0; i < tools.size(); ++i) EXPECT_EQ(tools[i].name, kDefinitionCases[i].name);
}

// Follows two description texts with awkward characters: one through the written JSON, where
// quotes must be escaped, and one in the schema before writing, where the line break is still a
// single raw character.
TEST(ToolDefinitions, QuotesAndLineBreaksOfTheCommitmentTextsSurviveTheJsonForm) {
  const Tool tool = list_commitments_tool_definition();
  const std::string written = ovik_kl::js::compact_json_text(tool_definition_json(tool));
  // Inner quotes escaped, backticks kept as they are.
  EXPECT_NE(written.find(R"(owner (\"me\" is the person; it matches)"), std::string::npos);
  EXPECT_NE(written.find("under the key `commitments`"), std::string::npos);

  // The view points into the schema that the tool holds, so the tool must outlive it.
  const std::string_view owner = tool.input_schema->at("properties").at("owner").at("description").as_string();
  EXPECT_EQ(std::count(owner.begin(), owner.end(), '\n'), 1);
}

// Counts schema work on one thread in two rounds. The first round may generate and copy once for
// each record kind; the second must do neither and must hand out the very same objects.
TEST(ToolDefinitions, AWarmThreadBuildsDefinitionsWithoutMakingOrCopyingASchema) {
  InputSchemaWork cold_work;
  InputSchemaWork warm_work;
  std::vector<const json::object*> cold_schemas;
  std::vector<const json::object*> warm_schemas;
  // A fresh thread, so the first build is cold whatever ran on the test's own thread.
  std::thread([&] {
    // The counters belong to the calling thread, so they are read inside the lambda. Subtracting
    // the starting values leaves just the work of this round, even if something on the thread had
    // counted before.
    const InputSchemaWork start = input_schema_work_on_this_thread();
    for (const Tool& tool : tool_definitions()) cold_schemas.push_back(tool.input_schema.get());
    cold_work = input_schema_work_on_this_thread();
    cold_work.generations -= start.generations;
    cold_work.copies -= start.copies;

    const InputSchemaWork before = input_schema_work_on_this_thread();
    for (const Tool& tool : tool_definitions()) warm_schemas.push_back(tool.input_schema.get());
    warm_work = input_schema_work_on_this_thread();
    warm_work.generations -= before.generations;
    warm_work.copies -= before.copies;
  }).join();

  // Both numbers equal the count of record kinds: one generation and one copy for each. A higher
  // number would mean that a schema was made twice within a single listing.
  EXPECT_EQ(cold_work, (InputSchemaWork{kToolRecordCount, kToolRecordCount}));
  EXPECT_EQ(warm_work, (InputSchemaWork{0, 0}));
  // Compares addresses in listing order and never follows them, which matters because the thread
  // that built the schemas has already ended.
  EXPECT_EQ(warm_schemas, cold_schemas);
}

TEST(ToolDefinitions, BuildsOnTwoThreadsHoldEqualButSeparateSchemas) {
  // Each thread writes only to the element with its own index, so the two need no lock between
  // them.
  std::vector<json::object> written[2];
  // Held past the threads' ends, so no address can be reused by the other thread.
  std::vector<std::shared_ptr<const json::object>> schemas[2];
  std::vector<std::thread> threads;
  for (int t = 0; t < 2; ++t) {
    // The index is captured by value because the loop changes it while the threads run. A
    // reference could send both threads to the same element.
    threads.emplace_back([&, t] {
      for (const Tool& tool : tool_definitions()) {
        written[t].push_back(tool_definition_json(tool));
        schemas[t].push_back(tool.input_schema);
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(written[0], written[1]);
  // Equal content is shown by the comparison above; different addresses show that neither thread
  // was given the other's object.
  for (std::size_t i = 0; i < kToolRecordCount; ++i) EXPECT_NE(schemas[0][i].get(), schemas[1][i].get());
}

}  // namespace
}  // namespace zelto::agent::tool_definitions_tests
