// The embedded schema table: what the program carries, and how a table text is read.

#include <set>
#include <string>
#include <thread>
#include <utility>

#include <gtest/gtest.h>

#include "kl/core/schemas/definitions.hpp"
#include "kl/core/schemas/registry.hpp"
#include "kl/js/fault.hpp"
#include "kl/js/json.hpp"
#include "kl/js/stringify.hpp"

namespace ovik_kl::core::schemas {
namespace {

// Checks the embedded schema table and the loader that reads a table text. The first tests read
// the one table that load_embedded_schemas hands out and compare it with fixed counts, positions
// and names, so a change to the table data has to be matched here. The later tests build a small
// table as a JSON value, change a member or two, print it back to text and pass that to
// load_schema_data. A refused text arrives as an InternalFault, which load_fault turns into plain
// text for comparison.
TEST(EmbeddedSchemas, CarriesEveryEntryInTableOrder) {
  const SchemaData& data = load_embedded_schemas();
  ASSERT_EQ(data.schemas.size(), 143u);
  std::set<std::string> types;
  std::size_t bootstrap = 0;
  for (std::size_t i = 0; i < data.schemas.size(); ++i) {
    const SchemaEntry& entry = data.schemas[i];
    SCOPED_TRACE(entry.symbol);
    types.insert(entry.type);
    // Order is the one-based position in the table: index 0 has order 1 and the last entry, index
    // 142, has order 143.
    EXPECT_EQ(entry.order, i + 1);
    // Type and version are stored twice, on the entry and inside its definition. Registration keys
    // can be built from either, so the two must agree.
    EXPECT_EQ(entry.type, entry.definition.type);
    EXPECT_EQ(entry.version, entry.definition.version);
    EXPECT_TRUE(entry.definition.provenance_required);
    if (is_bootstrap_entry(entry)) {
      ++bootstrap;
      // The number in the symbol is the zero-based index in the whole table, one less than the
      // order. It is not a running count of bootstrap entries.
      EXPECT_EQ(entry.symbol, "BOOTSTRAP_SCHEMAS[" + std::to_string(i) + "]");
      EXPECT_TRUE(entry.boot && entry.exported);
      EXPECT_EQ(entry.intent_id, std::nullopt);
    } else {
      EXPECT_EQ(entry.definition.lifecycle_state, "experimental");
      EXPECT_TRUE(entry.intent_id.has_value());
      // Outside the bootstrap set both flags follow from the position: boot holds up to order 118
      // and exported up to order 141. An entry at order 130 would be exported but not boot, and
      // one at 142 is neither. Inserting a row further up shifts these limits.
      EXPECT_EQ(entry.boot, entry.order <= 118);
      EXPECT_EQ(entry.exported, entry.order <= 141);
    }
  }
  // The set counts a type once however many versions it has. With 143 entries and 129 types, 14
  // entries repeat a type that another entry already names.
  EXPECT_EQ(types.size(), 129u);
  EXPECT_EQ(bootstrap, 71u);
  // This is a comparison of vectors, so the order of the names counts as well as their spelling,
  // including the one name written with an underscore.
  EXPECT_EQ(data.primordial_types,
            (std::vector<std::string>{"actor_definition", "terminal-registration", "dispatch-trace",
                                      "dispatch-failed", "ai-trace", "ai-prompt", "ai-response",
                                      "capability-grant", "capability-refusal",
                                      "capability-breach"}));
}

// The check answers nothing for a good definition and the text of the first fault otherwise. The
// schema of registrations sits in a member of its own beside the list, so the loop does not reach
// it and it is checked separately.
TEST(EmbeddedSchemas, EveryDefinitionPassesTheDefinitionCheck) {
  const SchemaData& data = load_embedded_schemas();
  EXPECT_EQ(validate_schema_definition(data.schema_definition), std::nullopt);
  for (const SchemaEntry& entry : data.schemas) {
    EXPECT_EQ(validate_schema_definition(entry.definition), std::nullopt) << entry.symbol;
  }
}

TEST(EmbeddedSchemas, RegistrationSchemaAsTheLedgerStoresIt) {
  const SchemaDefinition& schema = load_embedded_schemas().schema_definition;
  json::array fields;
  // Gathering the descriptors in one array lets a single js_stringify call print them all, which
  // pins the order of members inside each descriptor too, such as "enum" standing before
  // "required".
  for (const auto& field : schema.fields) fields.emplace_back(field);
  EXPECT_EQ(schema.type + "/" + std::to_string(schema.version) + " " + schema.lifecycle_state +
                " " + js::js_stringify(fields),
            "schema-definition/1 active "
            R"([{"name":"type","kind":"string","required":true,"description":""},)"
            R"({"name":"schema_version","kind":"integer","required":true,"description":""},)"
            R"({"name":"lifecycle_state","kind":"enum","enum":["draft","experimental","active",)"
            R"("deprecated","sunset"],"required":true,"description":""},)"
            R"({"name":"provenance_required","kind":"boolean","required":true,"description":""},)"
            R"({"name":"fields","kind":"array","required":true,"description":""}])");
}

// Lookup goes by symbol, not by type, and a symbol the table lacks gives a null pointer. Version 1
// of this entry exists and version 2 does not, so the second lookup has to answer null rather than
// the nearest match.
TEST(EmbeddedSchemas, FindsEntriesBySymbol) {
  const SchemaEntry* merge = find_schema_entry("IDENTITY_MERGE_V1");
  ASSERT_NE(merge, nullptr);
  EXPECT_EQ(merge->order, 101u);
  EXPECT_EQ(merge->type, "identity-merge");
  EXPECT_EQ(merge->version, 1u);
  EXPECT_EQ(merge->intent_id, "d2-identity-merge-schema-reg-0001");
  EXPECT_EQ(merge->source, "composition/d2/identity-merge");
  EXPECT_EQ(find_schema_entry("IDENTITY_MERGE_V2"), nullptr);

  // The empty text is an allowed value where the table lists it.
  const SchemaEntry* suggestion = find_schema_entry("PROJECT_SUGGESTION_V4");
  ASSERT_NE(suggestion, nullptr);
  EXPECT_EQ(js::js_stringify(suggestion->definition.fields.back()),
            R"({"name":"kind","kind":"enum","enum":["project","ticket","meeting","release",)"
            R"("defect","document","app","other",""],"required":false,"description":""})");

  // The last entry of the table, past both flag limits, so it is neither boot nor exported. It
  // still carries an intent id, as the entries outside the bootstrap set do.
  const SchemaEntry* extraction = find_schema_entry("EXTRACTION_SCHEMA");
  ASSERT_NE(extraction, nullptr);
  EXPECT_EQ(extraction->order, 143u);
  EXPECT_FALSE(extraction->boot);
  EXPECT_FALSE(extraction->exported);
  EXPECT_EQ(extraction->intent_id, "d2-commitment-extraction-schema");
}

TEST(EmbeddedSchemas, LoadsOnceForConcurrentCallers) {
  // Under ctest each test runs in a process of its own, so these two calls race for the
  // first load.
  const SchemaData* seen[2] = {nullptr, nullptr};
  // Each thread writes its own slot and both are joined before the slots are read, so the test
  // adds no data race of its own.
  std::thread first([&] { seen[0] = &load_embedded_schemas(); });
  std::thread second([&] { seen[1] = &load_embedded_schemas(); });
  first.join();
  second.join();
  // Addresses are compared, not contents: a second load would give an equal table at another
  // address.
  EXPECT_EQ(seen[0], seen[1]);
  EXPECT_EQ(seen[0], &load_embedded_schemas());
  EXPECT_EQ(seen[0]->schemas.size(), 143u);
}

// A small table text, built as a value so that each case changes one member.
json::object small_table() {
  // The entry and its definition both say note version 2, and the order is 1. Tests below search
  // the printed text for these values, so changing them or the order of the members affects those
  // tests. The final value() throws if this literal stops parsing.
  return js::parse_json_object(R"({
    "schema_definition": {"type": "schema-definition", "version": 1, "lifecycle_state": "active",
                          "provenance_required": true, "fields": []},
    "primordial_types": ["kernel-thing"],
    "schemas": [{"type": "note", "version": 2, "order": 1, "boot": false, "intent_id": "reg-1",
                 "source": "composition/d2/notes", "symbol": "NOTE_V2", "exported": true,
                 "definition": {"type": "note", "version": 2, "lifecycle_state": "experimental",
                                "provenance_required": true,
                                "fields": [{"name": "title", "kind": "string", "required": true,
                                            "description": ""}]}}]
  })")
      .value();
}

// Returns a reference into the table passed in, so edits change the caller's table, and the
// reference is good only while that table lives.
json::object& first_entry(json::object& table) {
  return table["schemas"].as_array()[0].as_object();
}

// The trailing text goes after the printed table, outside the JSON value. Success is reported as
// "loaded" so that both outcomes compare as strings. Exceptions other than InternalFault are not
// caught and fail the test.
std::string load_fault(const json::object& table, std::string_view trailing = "") {
  try {
    load_schema_data(js::js_stringify(table) + std::string(trailing));
  } catch (const InternalFault& fault) {
    return fault.what();
  }
  return "loaded";
}

// Unknown members are tried at the top level, in the entry and in the definition, and all are
// dropped. Inside a field descriptor they are kept instead, and even the unknown kind "prose"
// loads, because judging descriptors is the work of validate_schema_definition.
TEST(SchemaDataLoading, ReadsMembersByNameAndSkipsUnknownOnes) {
  json::object table = small_table();
  table["comment"] = "ignored";
  first_entry(table)["extra"] = 1;
  first_entry(table)["definition"].as_object()["extra"] = true;
  // Descriptors are kept exactly as written; loading checks nothing inside them.
  first_entry(table)["definition"].as_object()["fields"].as_array().push_back(
      js::parse_json(R"({"name": "body", "kind": "prose", "extra": [1]})").value());
  SchemaData data = load_schema_data(js::js_stringify(table));

  ASSERT_EQ(data.schemas.size(), 1u);
  const SchemaEntry& entry = data.schemas[0];
  EXPECT_EQ(data.primordial_types, std::vector<std::string>{"kernel-thing"});
  EXPECT_EQ(data.schema_definition.type, "schema-definition");
  EXPECT_EQ(entry.symbol, "NOTE_V2");
  EXPECT_EQ(entry.intent_id, "reg-1");
  EXPECT_EQ(entry.version, 2u);
  ASSERT_EQ(entry.definition.fields.size(), 2u);
  EXPECT_EQ(js::js_stringify(entry.definition.fields[1]),
            R"({"name":"body","kind":"prose","extra":[1]})");
}

// A missing intent_id is no fault, unlike a missing boot or source, and null reads the same as
// missing.
TEST(SchemaDataLoading, IntentIdMissingOrNullMeansNone) {
  json::object with_null = small_table();
  first_entry(with_null)["intent_id"] = nullptr;
  json::object without = small_table();
  first_entry(without).erase("intent_id");
  EXPECT_EQ(load_schema_data(js::js_stringify(with_null)).schemas[0].intent_id, std::nullopt);
  EXPECT_EQ(load_schema_data(js::js_stringify(without)).schemas[0].intent_id, std::nullopt);
}

TEST(SchemaDataLoading, LimitsOfOrderAndVersion) {
  // Written as text: ECMAScript number text would round 2^64-1 to a double.
  std::string text = js::js_stringify(small_table());
  // The search text depends on js_stringify printing no spaces and on version standing directly
  // before order. That pair occurs in the entry but not in its definition, where lifecycle_state
  // follows the version.
  const std::string_view small = R"("version":2,"order":1,)";
  ASSERT_NE(text.find(small), std::string::npos);
  text.replace(text.find(small), small.size(),
               R"("version":18446744073709551615,"order":4294967295,)");
  // Both numbers are the highest their members accept. The definition inside still says version 2
  // and the load succeeds, so loading does not compare the two versions.
  SchemaData data = load_schema_data(text);
  EXPECT_EQ(data.schemas[0].order, 4294967295u);
  EXPECT_EQ(data.schemas[0].version, 18446744073709551615u);
}

TEST(SchemaDataLoading, FaultsStopTheLoad) {
  struct Case {
    std::string member;  // in the first entry; "definition.<m>" inside its definition
    std::optional<std::string> replacement;  // JSON text; none removes the member
    std::string fault;
  };
  const std::string prefix = "data/schemas.json parses: ";
  // 4294967296 is one above the highest order. Null for provenance_required is a wrong type, not a
  // missing member; the reading of null as none belongs to intent_id.
  const Case cases[] = {
      {"order", std::nullopt, "schemas[0].order: missing member"},
      {"boot", std::nullopt, "schemas[0].boot: missing member"},
      {"source", std::nullopt, "schemas[0].source: missing member"},
      {"symbol", std::nullopt, "schemas[0].symbol: missing member"},
      {"exported", std::nullopt, "schemas[0].exported: missing member"},
      {"definition", std::nullopt, "schemas[0].definition: missing member"},
      {"definition.fields", std::nullopt, "schemas[0].definition.fields: missing member"},
      {"order", "4294967296", "schemas[0].order: expected a whole number from 0 to 4294967295"},
      {"version", "-1", "schemas[0].version: expected a whole number from 0 to 2^64-1"},
      {"version", "1.5", "schemas[0].version: expected a whole number from 0 to 2^64-1"},
      {"version", "\"2\"", "schemas[0].version: expected a whole number from 0 to 2^64-1"},
      {"boot", "1", "schemas[0].boot: expected a boolean"},
      {"intent_id", "7", "schemas[0].intent_id: expected a string"},
      {"definition.fields", "[[]]", "schemas[0].definition.fields[0]: expected an object"},
      {"definition.provenance_required", "null",
       "schemas[0].definition.provenance_required: expected a boolean"},
  };
  // Each case starts from a fresh table, so a change made by one case does not carry over to the
  // next.
  for (const Case& c : cases) {
    json::object table = small_table();
    json::object* holder = &first_entry(table);
    std::string name = c.member;
    // For "definition.fields" the holder moves to the definition and the name becomes "fields"; a
    // name without the prefix stays with the entry.
    if (name.starts_with("definition.")) {
      holder = &(*holder)["definition"].as_object();
      name = name.substr(std::string_view("definition.").size());
    }
    if (c.replacement) {
      (*holder)[name] = js::parse_json(*c.replacement).value();
    } else {
      holder->erase(name);
    }
    EXPECT_EQ(load_fault(table), prefix + c.fault) << c.member;
  }

  json::object no_primordial = small_table();
  no_primordial.erase("primordial_types");
  EXPECT_EQ(load_fault(no_primordial), prefix + "primordial_types: missing member");
  // Text after the table is refused unless it is whitespace. Just the prefix is compared here,
  // which leaves the wording of the syntax fault open.
  EXPECT_TRUE(load_fault(small_table(), " x").starts_with(prefix)) << load_fault(small_table(), " x");
  EXPECT_EQ(load_fault(small_table(), " \n\t"), "loaded");
}

}  // namespace
}  // namespace ovik_kl::core::schemas
