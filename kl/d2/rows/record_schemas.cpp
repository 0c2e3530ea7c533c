/*
 * Resolves schema symbols to definitions in the embedded table and writes a registration row for
 * each definition the ledger's registry does not hold yet. Each register function resolves its
 * whole table before its first write, so a missing symbol throws with nothing written. The walk
 * then passes the definitions one by one to `write_row`, counts the rows really written and stops
 * at the first error. Running it again after an error picks up where it stopped, as entries
 * already held count as zero.
 */
#include "kl/d2/rows/record_schemas.hpp"

#include <array>
#include <string>
#include <utility>

#include "kl/core/boot.hpp"
#include "kl/js/fault.hpp"

namespace ovik_kl::d2 {
namespace {

namespace schemas = core::schemas;

// The order here is the order of registration. The size is part of the type: a symbol too many
// does not compile, while one too few would leave an empty symbol at the end for `table_of` to
// look up, so change the number together with the list.
constexpr std::array<std::string_view, 16> kRecognitionSymbols = {
    "FORM_RECOGNITION_V1",   "IDENTITY_MARKER_V1", "IDENTITY_PASS_V1",      "ENTITY_CLAIM_V1",
    "ENTITY_CLAIM_V2",       "ENTITY_CLAIM_V3",    "ENTITY_CLAIM_V4",       "ENTITY_CLAIM_V5",
    "ENTITY_CLAIM_V6",       "CLAIM_TENSION_V1",   "CLAIM_SUPERSESSION_V1", "ARTIFACT_ADDRESSES_V1",
    "ARTIFACT_TRIAGE_V1",    "ARTIFACT_ENVELOPE_V1", "ARTIFACT_ENVELOPE_V2", "ARTIFACT_DELIVERY_V1"};

constexpr std::array<std::string_view, 11> kProjectSymbols = {
    "PROJECT_MARKER_V1",     "PROJECT_MARKER_V2",     "CLAIM_PROJECT_LINK_V1",    "PROJECT_SUGGESTION_V1",
    "PROJECT_SUGGESTION_V2", "PROJECT_SUGGESTION_V3", "PROJECT_SUGGESTION_V4",    "CLAIM_PROJECT_VERDICT_V1",
    "PROJECT_BACKFILL_RUN_V1", "PROJECT_TERM_VERDICT_V1", "PROJECT_TERM_VERDICT_V2"};

constexpr std::array<std::string_view, 11> kGroundSymbols = {
    "SOURCE_FACT_V1",      "ARTICLE_V1",           "MARKER_V1",       "RELATEDNESS_V1",
    "REALM_MEMBERSHIP_V1", "REALM_MEMBERSHIP_V2",  "ABSTENTION_V1",   "ABSTENTION_RETRY_V1",
    "GROUND_GROUP_V1",     "GROUND_GRAPH_WATERMARK_V1", "GROUND_GRAPH_MEMBERS_V1"};

// Here each definition is registered under an intent id of its own, where the other tables share
// one id for all their entries; hence the pairs and the separate loop in
// `register_refine_schemas`.
constexpr std::array<std::pair<std::string_view, std::string_view>, 3> kRefineEntries = {{
    {"REFINE_SIGNAL_V1", "d2-refine-schema-reg-0001"},
    {"REFINE_CONFLICT_V1", "d2-refine-conflict-schema-reg-0001"},
    {"REFINE_WATERMARK_V1", "d2-refine-watermark-schema-reg-0001"},
}};

// Keeps pointers to the embedded definitions, not copies. `register_project_schemas` depends on
// that, since it recognises an entry by its address.
template <std::size_t N>
SchemaTable table_of(const std::array<std::string_view, N>& symbols) {
  SchemaTable table;
  table.reserve(N);
  for (std::string_view symbol : symbols) table.push_back(&schema_definition_of(symbol));
  return table;
}

std::expected<std::uint64_t, core::GateError> register_table(core::KlRuntime& runtime, const SchemaTable& table,
                                                             std::string_view intent_id) {
  std::uint64_t written = 0;
  for (const schemas::SchemaDefinition* definition : table) {
    auto outcome = write_row(runtime, *definition, intent_id);
    if (!outcome) return std::unexpected(std::move(outcome.error()));
    // The outcome has three cases: an error, true for a row written, and false for a definition
    // already held, which is no error and is not counted.
    if (*outcome) ++written;
  }
  return written;
}

// A field whose "name" is absent or not a string is passed over, so a malformed field description
// cannot match or throw.
bool lists_field(const schemas::SchemaDefinition& definition, std::string_view name) {
  for (const boost::json::object& field : definition.fields) {
    js::ValueView field_name = field.if_contains("name");
    if (field_name != nullptr && field_name->is_string() && field_name->get_string() == name) return true;
  }
  return false;
}

}  // namespace

const schemas::SchemaDefinition& schema_definition_of(std::string_view symbol) {
  const schemas::SchemaEntry* entry = schemas::find_schema_entry(symbol);
  if (entry == nullptr) throw InternalFault("data/schemas.json carries " + std::string(symbol));
  return entry->definition;
}

SchemaTable recognition_schema_table() { return table_of(kRecognitionSymbols); }
SchemaTable project_schema_table() { return table_of(kProjectSymbols); }
SchemaTable ground_schema_table() { return table_of(kGroundSymbols); }

std::expected<bool, core::GateError> write_row(core::KlRuntime& runtime, const schemas::SchemaDefinition& definition,
                                               std::string_view intent_id) {
  // The row is written as the runtime's own actor, with the runtime's clock; only the intent id
  // differs between callers.
  schemas::WriteContext context{runtime.dispatcher.actor_id(), std::string(intent_id), runtime.clock,
                                core::fsl::Epistemic::observed};
  return core::write_with_schema(*runtime.log, definition, context);
}

std::expected<std::uint64_t, core::GateError> register_recognition_schemas(core::KlRuntime& runtime) {
  return register_table(runtime, recognition_schema_table(), kRecognitionSchemaIntent);
}

std::expected<std::uint64_t, core::GateError> register_project_schemas(core::KlRuntime& runtime) {
  const SchemaTable table = project_schema_table();
  const schemas::SchemaDefinition& suggestion_v1 = schema_definition_of("PROJECT_SUGGESTION_V1");
  std::uint64_t written = 0;
  for (const schemas::SchemaDefinition* definition : table) {
    // A copy, because the entry may be altered below while the embedded definition is shared and
    // const.
    schemas::SchemaDefinition copy = *definition;
    // Ledgers whose version-1 registration already lists "into" were registered from the
    // version-2 fields; comparing against those keeps the registry from reporting a
    // drift that is only history.
    if (definition == &suggestion_v1) {
      // Null when the ledger has no version 1 yet; the plain version-1 definition is then
      // registered.
      const schemas::SchemaDefinition* held = runtime.log->registry().contains(copy.type, 1);
      if (held != nullptr && lists_field(*held, "into")) {
        // The assignment replaces the whole definition, its version included, so the version must
        // be set back to 1 afterwards. Otherwise this step would register version 2 and leave
        // version 1 unchecked. The real version 2 follows as the next entry of the table, under
        // its own number.
        copy = schema_definition_of("PROJECT_SUGGESTION_V2");
        copy.version = 1;
      }
    }
    auto outcome = write_row(runtime, copy, kProjectSchemaIntent);
    if (!outcome) return std::unexpected(std::move(outcome.error()));
    if (*outcome) ++written;
  }
  return written;
}

std::expected<std::uint64_t, core::GateError> register_ground_schemas(core::KlRuntime& runtime) {
  return register_table(runtime, ground_schema_table(), kGroundSchemaIntent);
}

std::expected<std::uint64_t, core::GateError> register_refine_schemas(core::KlRuntime& runtime) {
  // All symbols are resolved in a loop of their own, so that a missing one throws before any row
  // is written.
  std::array<const schemas::SchemaDefinition*, kRefineEntries.size()> definitions{};
  for (std::size_t i = 0; i < kRefineEntries.size(); ++i) {
    definitions[i] = &schema_definition_of(kRefineEntries[i].first);
  }
  std::uint64_t written = 0;
  for (std::size_t i = 0; i < kRefineEntries.size(); ++i) {
    auto outcome = write_row(runtime, *definitions[i], kRefineEntries[i].second);
    if (!outcome) return std::unexpected(std::move(outcome.error()));
    if (*outcome) ++written;
  }
  return written;
}

}  // namespace ovik_kl::d2
