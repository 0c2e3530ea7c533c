#pragma once
// The embedded schema table ("data/schemas.json"): the schema of registration rows, the
// primordial types and one entry per row schema, compiled into the program and parsed
// once on first use. Nothing here changes after loading.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kl/js/json.hpp"

namespace ovik_kl::core::schemas {

namespace json = boost::json;

/// A row schema. Field descriptors are kept exactly as written (members in their
/// order), since registration rows copy them and the row hash follows that order.
struct SchemaDefinition {
  std::string type;
  std::uint64_t version = 0;
  std::string lifecycle_state;
  bool provenance_required = true;
  std::vector<json::object> fields;

  bool operator==(const SchemaDefinition&) const = default;
};

/// One entry of the table, in table order.
struct SchemaEntry {
  std::string type;
  std::uint64_t version = 0;
  std::uint32_t order = 0;
  bool boot = false;
  std::optional<std::string> intent_id;
  std::string source;
  std::string symbol;
  bool exported = false;
  SchemaDefinition definition;
};

/// The whole table.
struct SchemaData {
  SchemaDefinition schema_definition;
  std::vector<std::string> primordial_types;
  std::vector<SchemaEntry> schemas;
};

/// The "source" of every entry that the T0 boot registers (the whole text compared).
inline constexpr std::string_view kBootstrapSource = "protected-core/schemas-bootstrap/definitions";

/// The type and version of registration rows.
inline constexpr std::string_view kRegistrationType = "schema-definition";
inline constexpr std::uint64_t kRegistrationVersion = 1;

/// The text of the table as compiled into the program.
std::string_view embedded_schemas_text();

/// Reads a table text. Members are found by name and unknown ones skipped; a missing or
/// mistyped member, or anything but white space after the document, is a build defect
/// and throws InternalFault("data/schemas.json parses: " + description).
SchemaData load_schema_data(std::string_view text);

/// The process-wide table, parsed on the first call (callers that arrive meanwhile wait)
/// and shared read-only afterwards.
const SchemaData& load_embedded_schemas();

/// The first entry whose symbol equals `symbol` (byte for byte), or null.
const SchemaEntry* find_schema_entry(const SchemaData& data, std::string_view symbol);
const SchemaEntry* find_schema_entry(std::string_view symbol);

/// Whether the T0 boot registers the entry: its source is the bootstrap module's.
bool is_bootstrap_entry(const SchemaEntry& entry);

}  // namespace ovik_kl::core::schemas
