// The schema registry: registration rows, the definition checks, run-time registration
// and its refusals, drift between the program's table and the ledger, and the bootstrap
// registrations of the T0 boot.

#include <cstdint>
#include <limits>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>

#include "kl/core/fsl/index.hpp"
#include "kl/core/fsl/row.hpp"
#include "kl/core/schemas/registry.hpp"
#include "kl/core/trace.hpp"
#include "kl/js/json.hpp"
#include "kl/js/stringify.hpp"

namespace ovik_kl::core::schemas {
namespace {

// Follows a schema definition from its check to a registration row, into a registry, and back from
// the ledger's rows. write_schema_registration builds a row, schema_from_row reads it back, and
// SchemaRegistry keeps definitions by type and version and checks rows against them. The Ledger
// helper chains rows by hash and files them in an index, which register_bootstrap_schemas consults
// to see which registrations are still lacking. Building rows and storing them are separate steps,
// so tests append the built rows themselves. The clock is a fixed value, which makes row texts
// repeatable.
WriteContext context_at(std::int64_t now, fsl::Epistemic epistemic = fsl::Epistemic::observed) {
  return WriteContext{"actor-1", "intent-1", [now] { return now; }, epistemic};
}

// Nothing is checked here, so an empty type, version 0 or a broken descriptor gets through to the
// code under test. The lifecycle state is "experimental" and provenance is required unless the
// caller changes them afterwards.
SchemaDefinition definition_of(std::string type, std::uint64_t version, std::string_view fields) {
  SchemaDefinition definition{std::move(type), version, "experimental", true, {}};
  // Held in a named value because the loop below refers to an array inside it.
  const json::value parsed = js::parse_json(fields).value();
  for (const auto& field : parsed.as_array()) {
    definition.fields.push_back(field.as_object());
  }
  return definition;
}

// A symbol the table lacks throws, which ends the test with the name instead of a null
// dereference. The reference points at the shared table entry, so a test that wants to change the
// definition takes a copy.
const SchemaDefinition& table_definition(std::string_view symbol) {
  const SchemaEntry* entry = find_schema_entry(symbol);
  if (entry == nullptr) throw std::logic_error("no entry " + std::string(symbol));
  return entry->definition;
}

// Stamps rows as the ledger appends them and files them in an index.
class Ledger {
 public:
  // Takes the row by value, so the caller's row stays unstamped and can be appended to another
  // ledger.
  void append(fsl::Row row) {
    // The counter is raised before use, so the first row has sequence number 1.
    row["_seq"] = ++seq_;
    // The stored hash is empty just until the first append, so the first row links to null and
    // each later one to the hash of the row before it.
    row["_prev_hash"] = last_hash_.empty() ? json::value(nullptr) : json::value(last_hash_);
    // The hash is taken once _seq and _prev_hash are in place and before _hash is added. Moving
    // this step up would leave the link to the earlier row out of the hash.
    last_hash_ = fsl::row_hash(row);
    row["_hash"] = last_hash_;
    auto stored = fsl::check_stored_row(std::move(row));
    // ASSERT_TRUE returns from append, not from the calling test, and it needs append to return
    // void. The failure is still recorded, but the row is neither listed nor indexed.
    ASSERT_TRUE(stored.has_value()) << stored.error();
    rows_.push_back(fsl::make_stored_row(std::move(*stored)));
    index_.insert(rows_.back());
  }
  const fsl::FslIndex& index() const { return index_; }
  const std::vector<fsl::SharedRow>& rows() const { return rows_; }

 private:
  std::uint64_t seq_ = 0;
  std::string last_hash_;
  std::vector<fsl::SharedRow> rows_;
  fsl::FslIndex index_;
};

// Reduces rows to their keys, in order, so that one comparison covers both which rows were built
// and their sequence.
std::vector<std::string> keys_of(const std::vector<fsl::Row>& rows) {
  std::vector<std::string> keys;
  for (const auto& row : rows) keys.emplace_back(fsl::row_key(row));
  return keys;
}

TEST(SchemaRegistration, RowHoldsTheDefinitionInItsMemberOrder) {
  // "enum" after "required" stays there: the row's text, and so its hash, follows it.
  SchemaDefinition note = definition_of("note", 2, R"([
      {"name":"title","kind":"string","required":true,"description":"shown first"},
      {"name":"tag","kind":"enum","required":false,"enum":["a",""],"description":""}])");
  // The clock value is in milliseconds since 1970: 1700000000123 becomes 2023-11-14T22:13:20.123Z,
  // with the last three digits kept as the fraction.
  auto row = write_schema_registration(note, context_at(1700000000123, fsl::Epistemic::derived));
  ASSERT_TRUE(row.has_value()) << row.error();
  // Two versions appear in the row. _version is that of the schema-definition schema, 1, while
  // schema_version is that of the schema being registered, 2. The definition's members follow the
  // underscore members.
  EXPECT_EQ(js::js_stringify(*row),
            R"({"_key":"meta:schemas:note:2","_schema":"schema-definition","_version":1,)"
            R"("_actor":"actor-1","_created_at":"2023-11-14T22:13:20.123Z","_intent_id":"intent-1",)"
            R"("_epistemic":"derived","type":"note","schema_version":2,)"
            R"("lifecycle_state":"experimental","provenance_required":true,"fields":[)"
            R"({"name":"title","kind":"string","required":true,"description":"shown first"},)"
            R"({"name":"tag","kind":"enum","required":false,"enum":["a",""],"description":""}]})");
  // Reading the row back must give an equal definition, since a registry is rebuilt from such
  // rows.
  EXPECT_EQ(schema_from_row(*row), note);
}

TEST(SchemaRegistration, RefusesBadDefinitionsAndClocks) {
  // The clock is good here, so the refusal comes from the definition check, whose text is carried
  // inside the message.
  SchemaDefinition zero = definition_of("note", 0, "[]");
  EXPECT_EQ(write_schema_registration(zero, context_at(0)).error(),
            "schema registration rejected: malformed schema \u2014 version must be a positive "
            "integer, got 0");
  // The definition is good this time, but the largest 64-bit number of milliseconds lies beyond
  // any valid time value. The refusal comes back as an error and no row is made.
  SchemaDefinition note = definition_of("note", 1, "[]");
  EXPECT_EQ(write_schema_registration(note, context_at(std::numeric_limits<std::int64_t>::max()))
                .error(),
            "schema registration rejected: the clock gave an invalid time value");
}

TEST(SchemaDefinitionCheck, AnswersTheFirstFault) {
  // A good descriptor goes first so that the expected index is 1, which shows that the fault names
  // the position of the bad descriptor and not simply the first.
  const std::string good = R"({"name":"ok","kind":"string","required":true,"description":""})";
  struct Case {
    std::string_view descriptor;  // placed second, after a good one
    std::string_view fault;
  };
  // A bad kind is printed the way JavaScript turns values into text: a missing one as undefined,
  // null as null and ["a","b"] as a,b. An enum field needs a list of strings, though the list may
  // be empty. Other kinds may carry such a list too, but a member that is present and null is
  // refused.
  const Case cases[] = {
      {R"({"kind":"string","required":true,"description":""})",
       "fields[1].name must be a non-empty string"},
      {R"({"name":"","kind":"string","required":true,"description":""})",
       "fields[1].name must be a non-empty string"},
      {R"({"name":5,"kind":"string","required":true,"description":""})",
       "fields[1].name must be a non-empty string"},
      {R"({"name":"f","required":true,"description":""})",
       "fields[1].kind 'undefined' is not a valid field kind"},
      {R"({"name":"f","kind":"String","required":true,"description":""})",
       "fields[1].kind 'String' is not a valid field kind"},
      {R"({"name":"f","kind":["a","b"],"required":true,"description":""})",
       "fields[1].kind 'a,b' is not a valid field kind"},
      {R"({"name":"f","kind":null,"required":true,"description":""})",
       "fields[1].kind 'null' is not a valid field kind"},
      {R"({"name":"f","kind":"string","description":""})", "fields[1].required must be a boolean"},
      {R"({"name":"f","kind":"string","required":"true","description":""})",
       "fields[1].required must be a boolean"},
      {R"({"name":"f","kind":"string","required":true})", "fields[1].description must be a string"},
      {R"({"name":"f","kind":"enum","required":true,"description":""})",
       "fields[1] is an enum but has no string[] 'enum' set"},
      {R"({"name":"f","kind":"enum","enum":["a",1],"required":true,"description":""})",
       "fields[1] is an enum but has no string[] 'enum' set"},
      {R"({"name":"f","kind":"string","enum":"a","required":true,"description":""})",
       "fields[1].enum must be a string[] when present"},
      {R"({"name":"f","kind":"string","enum":null,"required":true,"description":""})",
       "fields[1].enum must be a string[] when present"},
      {R"({"name":"f","kind":"enum","enum":[],"required":true,"description":""})", ""},
      {R"({"name":"f","kind":"string","enum":["a"],"required":false,"description":"d"})", ""},
  };
  for (const Case& c : cases) {
    auto definition = definition_of("note", 1, "[" + good + "," + std::string(c.descriptor) + "]");
    EXPECT_EQ(validate_schema_definition(definition).value_or(""), c.fault) << c.descriptor;
  }

  // The definition starts with several faults, and each step clears the one just reported to
  // uncover the next: type, then version, then lifecycle state, then fields. The lifecycle state
  // starts out valid, so it is broken on purpose once the version is good.
  SchemaDefinition definition = definition_of("", 0, "[{}]");
  EXPECT_EQ(validate_schema_definition(definition), "type must be a non-empty string");
  definition.type = "note";
  EXPECT_EQ(validate_schema_definition(definition), "version must be a positive integer, got 0");
  definition.version = 1;
  definition.lifecycle_state = "live";
  EXPECT_EQ(validate_schema_definition(definition), "lifecycle_state 'live' is not a valid lifecycle");
  definition.lifecycle_state = "sunset";
  EXPECT_EQ(validate_schema_definition(definition), "fields[0].name must be a non-empty string");
}

TEST(SchemaFromRow, ReportsMalformedRegistrationRows) {
  // Supplies the row that each case copies. Its key, meta:schemas:note:2, is what the messages
  // quote.
  auto good = write_schema_registration(definition_of("note", 2, "[]"), context_at(0)).value();
  struct Case {
    std::string_view member;
    std::optional<std::string_view> replacement;  // JSON text; none removes the member
    std::string_view answer;
  };
  // Zero, a negative number, a fraction and a numeric string all give the same answer for
  // schema_version. In the list [{},1] the empty object is accepted and the number is what draws
  // the fault, so descriptors are not judged beyond being objects.
  const Case cases[] = {
      {"type", std::nullopt, "schema row meta:schemas:note:2 is malformed: type must be a string"},
      {"schema_version", "0",
       "schema row meta:schemas:note:2 is malformed: schema_version must be a positive integer"},
      {"schema_version", "-1",
       "schema row meta:schemas:note:2 is malformed: schema_version must be a positive integer"},
      {"schema_version", "1.5",
       "schema row meta:schemas:note:2 is malformed: schema_version must be a positive integer"},
      {"schema_version", "\"2\"",
       "schema row meta:schemas:note:2 is malformed: schema_version must be a positive integer"},
      {"lifecycle_state", "3",
       "schema row meta:schemas:note:2 is malformed: lifecycle_state must be a string"},
      {"provenance_required", "\"yes\"",
       "schema row meta:schemas:note:2 is malformed: provenance_required must be a boolean"},
      {"fields", "{}", "schema row meta:schemas:note:2 is malformed: fields must be an array"},
      {"fields", "[{},1]", "schema row meta:schemas:note:2 is malformed: fields must hold objects"},
      {"_key", "5", "schema row <no _key> is malformed: fields must hold objects"},
  };
  for (const Case& c : cases) {
    fsl::Row row = good;
    // The key matters here through the message that quotes it, so this case breaks fields as well.
    // The key 5 is not text and shows up as <no _key>.
    if (c.member == "_key") row["fields"] = js::parse_json("[{},1]").value();
    if (c.replacement) {
      row[c.member] = js::parse_json(*c.replacement).value();
    } else {
      row.erase(c.member);
    }
    EXPECT_EQ(schema_from_row(row).error(), c.answer) << c.member;
  }
  // A key that is absent is reported in the same way as one that is not text.
  fsl::Row keyless = good;
  keyless.erase("_key");
  keyless.erase("type");
  EXPECT_EQ(schema_from_row(keyless).error(), "schema row <no _key> is malformed: type must be a string");
}

TEST(SchemaRegistry, ChecksRowsAgainstTheRegisteredDefinition) {
  SchemaRegistry registry;
  fsl::Row row = js::parse_json_object(R"({"title":7})").value();
  // An empty registry already knows schema-definition version 1, and accepts this row although it
  // has none of that schema's fields. Version 2 gets no such treatment.
  EXPECT_EQ(registry.check_row("schema-definition", 1, row), std::nullopt);
  EXPECT_EQ(registry.check_row("schema-definition", 2, row),
            "no registered schema for 'schema-definition/2'");
  // insert takes the definition as it is: this descriptor has no description, which
  // validate_schema_definition would refuse.
  registry.insert(definition_of("note", 1, R"([{"name":"title","kind":"string","required":true}])"));
  EXPECT_EQ(registry.check_row("note", 1, row), "field 'title' for note/1: expected string, got number");
  EXPECT_EQ(registry.check_row("note", 2, row), "no registered schema for 'note/2'");

  // Inserting under a present key replaces in place.
  registry.insert(definition_of("note", 1, R"([{"name":"title","kind":"number","required":true}])"));
  // The same row with title 7 now passes because the kind has become number. The size stays 1,
  // which also shows that the built-in schema-definition is not counted.
  EXPECT_EQ(registry.check_row("note", 1, row), std::nullopt);
  EXPECT_EQ(registry.size(), 1u);
}

TEST(SchemaRegistry, RegisterRefusesReservedTypesAndRepeats) {
  SchemaRegistry registry;
  // This is a copy, so raising the version leaves the shared table alone. Version 3 on an empty
  // registry cannot be a repeat, so the type alone causes the refusal.
  SchemaDefinition trace = table_definition("BOOTSTRAP_SCHEMAS[70]");
  trace.version = 3;
  EXPECT_EQ(registry.register_schema(trace, context_at(0)).error(),
            "registerSchema refused: 'dispatch-trace' is a reserved/primordial type (kernel "
            "vocabulary); it evolves only through an authorized kernel edit, not a runtime "
            "registration");
  // schema-definition does not stand in the table's list of primordial types, yet it is reserved
  // in the same way.
  SchemaDefinition registration = load_embedded_schemas().schema_definition;
  registration.version = 2;
  EXPECT_EQ(registry.register_schema(registration, context_at(0)).error(),
            "registerSchema refused: 'schema-definition' is a reserved/primordial type (kernel "
            "vocabulary); it evolves only through an authorized kernel edit, not a runtime "
            "registration");

  // A successful call does two things: it returns the row for the caller to append, and it enters
  // the definition in the registry at once, without a reload.
  const SchemaDefinition& claim = table_definition("ENTITY_CLAIM_V6");
  auto first = registry.register_schema(claim, context_at(0));
  ASSERT_TRUE(first.has_value()) << first.error();
  EXPECT_EQ(fsl::row_key(*first), "meta:schemas:entity-claim:6");
  ASSERT_NE(registry.contains("entity-claim", 6), nullptr);
  EXPECT_EQ(*registry.contains("entity-claim", 6), claim);
  // Even an identical definition is refused under a key already taken. The version in the advice
  // is the present one plus one, so 6 gives v7.
  EXPECT_EQ(registry.register_schema(claim, context_at(0)).error(),
            "registerSchema refused: entity-claim/6 already registered (registration is "
            "append-only; register a new version v7 to evolve it)");

  EXPECT_EQ(registry.register_schema(definition_of("note", 0, "[]"), context_at(0)).error(),
            "schema registration rejected: malformed schema \u2014 version must be a positive "
            "integer, got 0");
  // One successful registration remains: none of the refused calls left an entry behind.
  EXPECT_EQ(registry.size(), 1u);
}

TEST(SchemaRegistry, DriftWarnsAndKeepsTheLedgerDefinition) {
  SchemaRegistry registry;
  // This plays the part of the ledger's definition; the one below is the program's, with an extra
  // enum value and an extra field under the same type and version.
  registry.insert(definition_of("thing", 1, R"([
      {"name":"status","kind":"enum","enum":["open","accepted"],"required":true,"description":""}])"));
  SchemaDefinition program = definition_of("thing", 1, R"([
      {"name":"status","kind":"enum","enum":["open","accepted","closed"],"required":true,"description":""},
      {"name":"x","kind":"string","required":false,"description":""}])");

  std::ostringstream log;
  // The logger is fetched by name, so a sink added to it receives what the registry logs under
  // that name.
  auto logger = tracing_logger("ovik_kl::core::schemas");
  auto sink = std::make_shared<spdlog::sinks::ostream_sink_st>(log);
  // The pattern has level, logger name and message but no time, so the captured text can be
  // compared exactly.
  sink->set_pattern("%l %n: %v");
  logger->sinks().push_back(sink);
  bool registered = registry.is_registered(program);
  // The sink writes to a local stream, so it has to leave the logger before this test returns.
  // pop_back takes off the right one because it was added last.
  logger->sinks().pop_back();

  const std::string drift =
      "d2 schemas: thing/1 in this build differs from the definition this ledger registered "
      "(status value closed in the code only; field x (optional) is in the code only). A field "
      "only the code declares is not validated on this ledger, and an enum value only the code "
      "knows is refused at write. Remedy: register the change as thing/2.";
  // Registered means that the type and version are present. A differing definition still answers
  // true and is reported as a warning.
  EXPECT_TRUE(registered);
  // validate_definition returns the same text that was logged. The remedy names the next version,
  // so thing/1 gives thing/2.
  EXPECT_EQ(registry.validate_definition(program), drift);
  EXPECT_EQ(log.str(), "warning ovik_kl::core::schemas: " + drift + "\n");
  // The program's definition would allow "closed", but rows are checked against the ledger's,
  // which asking about drift has not changed.
  fsl::Row closed = js::parse_json_object(R"({"status":"closed"})").value();
  EXPECT_EQ(registry.check_row("thing", 1, closed),
            "field 'status' for thing/1: value 'closed' not in enum [open, accepted]");

  // A definition compared with itself has no drift, and a version that was not inserted is simply
  // not registered.
  EXPECT_EQ(registry.validate_definition(*registry.contains("thing", 1)), std::nullopt);
  EXPECT_FALSE(registry.is_registered(definition_of("thing", 2, "[]")));
}

TEST(SchemaDefinitionProblems, ListsEveryDifferenceInOrder) {
  // Field b differs in kind, in required, where "yes" reads as optional, and in its values: x is
  // shared, y and z are in the code only, and w is on the ledger only. Field c has two different
  // unknown kinds, which are not reported. Field d has no kind at all and is still listed as
  // missing from the ledger.
  SchemaDefinition program = definition_of("thing", 1, R"([
      {"name":"a","kind":"string","required":true},
      {"name":"b","kind":"enum","enum":["x","y","z"],"required":"yes"},
      {"name":"c","kind":"prose","required":false},
      {"name":"d","required":true}])");
  SchemaDefinition ledger = definition_of("thing", 1, R"([
      {"name":"b","kind":"string","enum":["w","x"],"required":true},
      {"name":"c","kind":"text","required":false},
      {"name":"e","kind":"array","required":true}])");
  // The program's fields come first, in their own order, with all differences of one field
  // together: kind, required, then values. Fields found on the ledger alone follow at the end.
  EXPECT_EQ(schema_definition_problems(program, ledger),
            (std::vector<std::string>{
                "field a (required) is in the code only",
                "field b is enum in the code and string on the ledger",
                "field b is optional in the code and required on the ledger",
                "b values y, z in the code only",
                "b value w on the ledger only",
                "field d (required) is in the code only",
                "field e is on the ledger only",
            }));
  EXPECT_TRUE(schema_definition_problems(ledger, ledger).empty());
}

TEST(BootstrapRegistrations, BuildsWhatTheLedgerLacksInTableOrder) {
  // The expected keys are taken from the table in its own order, so this test follows changes to
  // the entries as long as their number stays 71.
  std::vector<std::string> bootstrap_keys;
  for (const SchemaEntry& entry : load_embedded_schemas().schemas) {
    if (is_bootstrap_entry(entry)) {
      bootstrap_keys.push_back(registration_row_key(entry.type, entry.version));
    }
  }
  ASSERT_EQ(bootstrap_keys.size(), 71u);

  Ledger fresh;
  // The index is empty, so nothing is present and all 71 rows are built. In each call below, built
  // and already_present add up to 71.
  auto first = register_bootstrap_schemas(fresh.index(), context_at(0));
  ASSERT_TRUE(first.has_value()) << first.error();
  EXPECT_EQ(first->built, 71u);
  EXPECT_EQ(first->already_present, 0u);
  EXPECT_EQ(keys_of(first->rows), bootstrap_keys);

  Ledger booted;
  // The call builds rows without storing them. Once they have been appended, a second call finds
  // every key and has nothing to build, so repeating it on a booted ledger adds no rows.
  for (const fsl::Row& row : first->rows) booted.append(row);
  auto again = register_bootstrap_schemas(booted.index(), context_at(0));
  ASSERT_TRUE(again.has_value()) << again.error();
  EXPECT_TRUE(again->rows.empty());
  EXPECT_EQ(again->built, 0u);
  EXPECT_EQ(again->already_present, 71u);

  // A key counts as present whatever its stored registration says.
  Ledger partial;
  // The row at index 6 loses its fields, so its stored definition may differ from the table's. It
  // must still not be built again.
  fsl::Row changed = first->rows[6];
  changed["fields"] = json::array();
  partial.append(changed);
  partial.append(first->rows[0]);
  partial.append(first->rows[70]);
  auto rest = register_bootstrap_schemas(partial.index(), context_at(0));
  ASSERT_TRUE(rest.has_value()) << rest.error();
  // Leaving out the first and last keys covers rows 0 and 70. With index 0 gone, the key that was
  // at index 6 now stands at position 5, which is the one erased next. That leaves 71 - 3 = 68
  // keys.
  std::vector<std::string> expected(bootstrap_keys.begin() + 1, bootstrap_keys.end() - 1);
  expected.erase(expected.begin() + 5);
  EXPECT_EQ(keys_of(rest->rows), expected);
  EXPECT_EQ(rest->built, 68u);
  EXPECT_EQ(rest->already_present, 3u);

  // The first ledger was not appended to, so its index is still empty and there are rows to stamp
  // with the bad clock. The whole call then answers with an error instead of a partial list.
  auto broken = register_bootstrap_schemas(
      fresh.index(), context_at(std::numeric_limits<std::int64_t>::min()));
  EXPECT_EQ(broken.error(), "schema registration rejected: the clock gave an invalid time value");
}

TEST(SchemaRegistry, RebuildsFromTheLedgersRegistrationRows) {
  Ledger ledger;
  auto bootstrap = register_bootstrap_schemas(ledger.index(), context_at(0));
  ASSERT_TRUE(bootstrap.has_value()) << bootstrap.error();
  for (const fsl::Row& row : bootstrap->rows) ledger.append(row);
  // An ordinary row of another schema stands among the registrations, and the reload has to pass
  // over it.
  fsl::Row other = js::parse_json_object(
                       R"({"_schema":"note","_version":1,"_actor":"a","_created_at":"t",)"
                       R"("_intent_id":"i","_epistemic":"observed","_key":"n:1"})")
                       .value();
  ledger.append(other);
  // A later registration under the same key replaces the earlier one.
  fsl::Row replaced = write_schema_registration(table_definition("BOOTSTRAP_SCHEMAS[0]"),
                                                context_at(0))
                          .value();
  // Emptying the fields makes the later registration of entry/1 distinguishable from the earlier
  // one.
  replaced["fields"] = json::array();
  ledger.append(replaced);

  SchemaRegistry registry;
  // This definition has no row on the ledger, so it shows whether a reload replaces the registry's
  // content or adds to it.
  registry.insert(definition_of("stale", 1, "[]"));
  ASSERT_EQ(reload_schemas(registry, ledger.rows()), std::nullopt);
  // The count stays at 71 because the second row for entry/1 shares its key with the first, the
  // note row registers nothing, and the stale definition is gone.
  EXPECT_EQ(registry.size(), 71u);
  EXPECT_EQ(registry.contains("stale", 1), nullptr);
  EXPECT_TRUE(registry.contains("entry", 1)->fields.empty());
  for (const SchemaEntry& entry : load_embedded_schemas().schemas) {
    // Order 1 is the entry whose registration was replaced above, so it no longer equals the
    // table's definition. The others must come back unchanged from their rows.
    if (!is_bootstrap_entry(entry) || entry.order == 1) continue;
    const SchemaDefinition* registered = registry.contains(entry.type, entry.version);
    ASSERT_NE(registered, nullptr) << entry.symbol;
    EXPECT_EQ(*registered, entry.definition) << entry.symbol;
  }

  // The malformed row goes before a good one, so the test can tell whether reading went on or
  // whether part of the result was kept.
  fsl::Row bad = write_schema_registration(definition_of("note", 1, "[]"), context_at(0)).value();
  bad["fields"] = "none";
  ledger.append(bad);
  ledger.append(write_schema_registration(definition_of("late", 1, "[]"), context_at(0)).value());
  EXPECT_EQ(registry.rebuild_from_rows(ledger.rows()),
            "schema row meta:schemas:note:1 is malformed: fields must be an array");
  // A failed rebuild leaves the registry as it was: the 71 earlier definitions stay and late/1 is
  // not added.
  EXPECT_EQ(registry.size(), 71u);
  EXPECT_EQ(registry.contains("late", 1), nullptr);
}

}  // namespace
}  // namespace ovik_kl::core::schemas
