/*
 * Prints the agent tools' JSON schemas in compact form, compares them with golden files, and pins
 * the steps that produce them. A record's generated schema keeps its title; the listed schema,
 * which the golden files hold, has it removed. Key order counts as much as content, since the
 * comparison is by bytes. The last three tests leave the real records aside and feed small
 * hand-made inputs to the root check, the nullable rule and the naming of shared definitions.
 */
#include "app/src/agent/tools/input_schemas.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <boost/json/parse.hpp>

#include "kl/js/compact_json.hpp"

namespace zelto::agent {
namespace {

std::string read_input_schema_golden(std::string_view tool) {
  // The path starts from this source file's path as the compiler saw it, so the data directory
  // must still be there at run time. A missing file is a non-fatal failure: an empty string comes
  // back, the comparison fails too, and the caller's loop goes on to the next tool.
  const std::filesystem::path path =
      std::filesystem::path(__FILE__).parent_path() / "data" / "input_schemas" / (std::string(tool) + ".json");
  std::ifstream in(path, std::ios::binary);
  EXPECT_TRUE(in) << path;
  std::stringstream text;
  text << in.rdbuf();
  std::string golden = text.str();
  // The files end with one line feed, which is no part of the schema.
  if (!golden.empty() && golden.back() == '\n') golden.pop_back();
  return golden;
}

struct SchemaCase {
  ToolRecordKind kind;
  std::string_view tool;
};

// The kind selects the schema and the name selects its golden file, so the two must belong
// together. The loops below see only these rows: a tool without one is not compared.
const std::vector<SchemaCase> kSchemaCases = {
    {ToolRecordKind::list_projects, "list_projects"},
    {ToolRecordKind::get_project, "get_project"},
    {ToolRecordKind::list_commitments, "list_commitments"},
    {ToolRecordKind::find_contact, "find_contact"},
    {ToolRecordKind::search, "search"},
    {ToolRecordKind::get_source, "get_source"},
    {ToolRecordKind::record_fact, "record_fact"},
    {ToolRecordKind::answer_commitment, "answer_commitment"},
    {ToolRecordKind::add_note, "add_note"},
    {ToolRecordKind::track_project, "track_project"},
    {ToolRecordKind::untrack_project, "untrack_project"},
    {ToolRecordKind::retract_fact, "retract_fact"},
};

TEST(InputSchemas, EveryListedSchemaEqualsItsGoldenFileByteForByte) {
  for (const SchemaCase& c : kSchemaCases) {
    EXPECT_EQ(ovik_kl::js::compact_json_text(*cached_input_schema(c.kind)), read_input_schema_golden(c.tool))
        << c.tool;
  }
}

TEST(InputSchemas, PropertiesThatClientsMostOftenMisreadKeepTheirExactForm) {
  const auto search = cached_input_schema<Search>();
  EXPECT_EQ(ovik_kl::js::compact_json_text(search->at("properties").at("limit")),
            R"({"type":["integer","null"],"format":"uint64","minimum":0,"description":"Default 20, at most 50."})");

  const std::string answer = ovik_kl::js::compact_json_text(*cached_input_schema<AnswerCommitment>());
  EXPECT_TRUE(answer.ends_with(
      R"("required":["id","action"],"$defs":{"Action":{"type":"string","enum":["accept","decline","done","due"]}},"$schema":"https://json-schema.org/draft/2020-12/schema"})"))
      << answer;

  const auto commitments = cached_input_schema<ListCommitments>();
  EXPECT_FALSE(commitments->contains("required"));
  EXPECT_FALSE(cached_input_schema<ListProjects>()->contains("required"));
  EXPECT_EQ(commitments->at("$defs").as_object().begin()->key(), "CommitmentState");
  EXPECT_EQ(
      ovik_kl::js::compact_json_text(commitments->at("properties").at("direction")),
      R"({"anyOf":[{"$ref":"#/$defs/CommitmentDirection"},{"type":"null"}],"description":"Which way the row runs, seen from the mailbox owner."})");

  // The view points into the schema object, which commitments keeps alive. The size is in bytes
  // and includes the single line feed counted next.
  const std::string_view owner = commitments->at("properties").at("owner").at("description").as_string();
  EXPECT_EQ(owner.size(), 115u);
  EXPECT_EQ(std::count(owner.begin(), owner.end(), '\n'), 1);
}

std::vector<std::string> root_keys(const json::object& object) {
  std::vector<std::string> keys;
  for (const auto& member : object) keys.emplace_back(member.key());
  return keys;
}

TEST(InputSchemas, TheGeneratedDocumentKeepsItsTitleAndTheListedOneMovesTheLastKeyIntoItsPlace) {
  using Keys = std::vector<std::string>;
  // Taking title out moves $defs, the last key, into fourth place and leaves $schema at the end,
  // as the listed form below shows. GetProject has no $defs, so its record form ends with $schema.
  EXPECT_EQ(root_keys(*cached_record_schema<ListCommitments>()),
            (Keys{"type", "additionalProperties", "properties", "title", "$schema", "$defs"}));
  EXPECT_EQ(root_keys(*cached_input_schema<ListCommitments>()),
            (Keys{"type", "additionalProperties", "properties", "$defs", "$schema"}));
  EXPECT_EQ(root_keys(*cached_record_schema<GetProject>()),
            (Keys{"type", "additionalProperties", "properties", "required", "title", "$schema"}));
  EXPECT_EQ(root_keys(*cached_input_schema<RecordFact>()),
            (Keys{"type", "additionalProperties", "properties", "required", "$defs", "$schema"}));
  EXPECT_EQ(cached_record_schema<GetProject>()->at("title"), "GetProject");
  for (const SchemaCase& c : kSchemaCases) {
    EXPECT_FALSE(cached_input_schema(c.kind)->contains("title")) << c.tool;
    EXPECT_EQ(cached_record_schema(c.kind)->at("title").as_string(), record_spec(c.kind).name) << c.tool;
  }
}

TEST(InputSchemas, OneThreadSharesOneObjectAndAnotherThreadBuildsItsOwn) {
  const auto first = cached_input_schema<Search>();
  const auto again = cached_input_schema<Search>();
  EXPECT_EQ(first.get(), again.get());
  EXPECT_EQ(cached_record_schema<Search>().get(), cached_record_schema<Search>().get());

  std::shared_ptr<const json::object> other;
  // The join completes the write to other before it is read, and the shared pointer keeps the
  // object alive after that thread ends. As first is still held, both objects exist at once and
  // different addresses prove different objects.
  std::thread([&] { other = cached_input_schema<Search>(); }).join();
  ASSERT_NE(other, nullptr);
  EXPECT_NE(other.get(), first.get());
  EXPECT_EQ(*other, *first);
}

TEST(InputSchemas, TheMcpCheckRefusesARootThatIsNoObjectSchema) {
  json::object no_type;
  no_type.emplace("title", "X");
  EXPECT_EQ(validate_input_schema(no_type, "inputSchema").error(),
            "inputSchema: the root \"type\" must be \"object\", found no \"type\"");
  json::object string_root;
  string_root.emplace("type", "string");
  EXPECT_EQ(validate_input_schema(string_root, "inputSchema").error(),
            "inputSchema: the root \"type\" must be \"object\", found \"string\"");

  // "title" and "description" both go; each removal moves the last member into its place.
  json::object both;
  // Removing title from type, title, a, description, b, c puts c in second place: type, c, a,
  // description, b. Removing description then puts b in its place: type, c, a, b.
  both.emplace("type", "object");
  both.emplace("title", "T");
  both.emplace("a", 1);
  both.emplace("description", "D");
  both.emplace("b", 2);
  both.emplace("c", 3);
  EXPECT_EQ(ovik_kl::js::compact_json_text(*validate_input_schema(both, "inputSchema")),
            R"({"type":"object","c":3,"a":1,"b":2})");
}

TEST(InputSchemas, MakeNullableFollowsTheGeneratorRules) {
  SchemaBuilder builder{InputSchemaSettings{}};
  auto nullable = [&](std::string_view schema) {
    return ovik_kl::js::compact_json_text(make_nullable(builder, boost::json::parse(schema)));
  };
  // true already accepts null and stays as it is; false accepts nothing, so null alone is left.
  EXPECT_EQ(nullable("true"), "true");
  EXPECT_EQ(nullable("false"), R"({"type":"null"})");
  EXPECT_EQ(nullable(R"({"type":"string"})"), R"({"type":["string","null"]})");
  EXPECT_EQ(nullable(R"({"type":"null"})"), R"({"type":"null"})");
  EXPECT_EQ(nullable(R"({"type":["integer","string"]})"), R"({"type":["integer","string","null"]})");
  // A const admits one value, so it gives way to an enum of that value and null.
  EXPECT_EQ(nullable(R"({"const":"a","description":"d"})"), R"({"description":"d","enum":["a",null]})");
  // A value must satisfy type and enum together, so null has to be added to both.
  EXPECT_EQ(nullable(R"({"type":"string","enum":["a"]})"), R"({"type":["string","null"],"enum":["a",null]})");
  EXPECT_EQ(nullable(R"({"anyOf":[{"type":"integer"},{"type":"null"}]})"),
            R"({"anyOf":[{"type":"integer"},{"type":"null"}]})");
  EXPECT_EQ(nullable(R"({"$ref":"#/$defs/X"})"), R"({"anyOf":[{"$ref":"#/$defs/X"},{"type":"null"}]})");
}

TEST(InputSchemas, ANameTakenByAnotherTypeGetsTheFirstFreeSuffix) {
  constexpr std::array<std::string_view, 1> kValues = {"x"};
  // Both specs have the same name and values, so the builder has to tell them apart by object, not
  // by content. Asking for first again reuses its entry, which is why three references leave two
  // definitions.
  const EnumSpec first{"Action", kValues, {}, {}};
  const EnumSpec second{"Action", kValues, {}, {}};
  SchemaBuilder builder{InputSchemaSettings{}};
  EXPECT_EQ(ovik_kl::js::compact_json_text(builder.reference(first)), R"({"$ref":"#/$defs/Action"})");
  EXPECT_EQ(ovik_kl::js::compact_json_text(builder.reference(second)), R"({"$ref":"#/$defs/Action2"})");
  EXPECT_EQ(ovik_kl::js::compact_json_text(builder.reference(first)), R"({"$ref":"#/$defs/Action"})");
  EXPECT_EQ(builder.definitions().size(), 2u);
}

}  // namespace
}  // namespace zelto::agent
