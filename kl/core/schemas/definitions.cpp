/*
 * Turns the schema table's JSON text into `SchemaData`, refusing the whole table at the first
 * member that is missing or has the wrong type. The `read_*` functions walk the document from the
 * top down and hand each value to an `as_*` helper, together with a `Where` that records its
 * place. A helper that rejects a value calls `fail`, which spells out that place and throws.
 * Results are copied out of the parsed document, so they outlive it. The embedded table goes
 * through the same path once and is then shared by later lookups.
 */
#include "kl/core/schemas/definitions.hpp"

#include <limits>
#include <string>

#include "kl/js/fault.hpp"

namespace ovik_kl::core::schemas {

// Defined in the source that the build generates from catalogue.txt.
extern const std::string_view kEmbeddedSchemasJson;

namespace {

// Where a member sits in the document; formatted only when loading fails, so a good
// table is read without building a path per member.
struct Where {
  // Borrowed, not owned: each step points at the `Where` it was made from, which must still be
  // alive when a failure is formatted. A temporary passed as an argument lasts until that call
  // ends; a place used over several statements needs a named variable, as `at` does below.
  const Where* parent = nullptr;
  std::string_view name;
  // `npos` marks a step that is a name or the root, so that element 0 still counts as an index.
  std::size_t index = npos;

  static constexpr std::size_t npos = static_cast<std::size_t>(-1);

  Where member(std::string_view child) const { return Where{this, child, npos}; }
  Where element(std::size_t position) const { return Where{this, {}, position}; }

  // Parents write first, so the path reads from the root down. Root, member "schemas", element 2,
  // member "definition" grows as "", "schemas", "schemas[2]", "schemas[2].definition". The root
  // adds nothing, which is why the first name gets no leading dot.
  void append_to(std::string& out) const {
    if (parent != nullptr) parent->append_to(out);
    if (index != npos) {
      out += '[';
      out += std::to_string(index);
      out += ']';
    } else if (!name.empty()) {
      if (!out.empty()) out += '.';
      out += name;
    }
  }
};

// Does not return, and the `as_*` helpers depend on that: they read the value right after the
// check with no other branch.
[[noreturn]] void fail(const Where& where, std::string_view problem) {
  std::string path;
  where.append_to(path);
  if (path.empty()) path = "the document";
  std::string message = "data/schemas.json parses: ";
  message += path;
  message += ": ";
  message += problem;
  throw InternalFault(message);
}

// The result refers into the parsed document and is valid only as long as that document is.
const json::object& as_object(const json::value& value, const Where& where) {
  if (!value.is_object()) fail(where, "expected an object");
  return value.get_object();
}

const json::array& as_array(const json::value& value, const Where& where) {
  if (!value.is_array()) fail(where, "expected an array");
  return value.get_array();
}

std::string as_text(const json::value& value, const Where& where) {
  if (!value.is_string()) fail(where, "expected a string");
  return std::string(value.get_string());
}

bool as_flag(const json::value& value, const Where& where) {
  if (!value.is_bool()) fail(where, "expected a boolean");
  return value.get_bool();
}

std::uint64_t as_version(const json::value& value, const Where& where) {
  // A value that is not a number becomes an empty optional without being converted, so it shares
  // one error message with numbers the conversion refuses.
  auto version = value.is_number() ? js::as_non_negative_integer(value) : std::nullopt;
  if (!version) fail(where, "expected a whole number from 0 to 2^64-1");
  return *version;
}

std::uint32_t as_order(const json::value& value, const Where& where) {
  auto order = value.is_number() ? js::as_non_negative_integer(value) : std::nullopt;
  // The range is checked before the cast, which would otherwise wrap: 4294967296 would become
  // order 0.
  if (!order || *order > std::numeric_limits<std::uint32_t>::max()) {
    fail(where, "expected a whole number from 0 to 4294967295");
  }
  return static_cast<std::uint32_t>(*order);
}

const json::value& required_member(const json::object& object, std::string_view name,
                                   const Where& where) {
  const json::value* value = object.if_contains(name);
  // The error names the absent child, not the object that lacks it, for example
  // "schemas[2].symbol: missing member".
  if (value == nullptr) fail(where.member(name), "missing member");
  return *value;
}

SchemaDefinition read_definition(const json::value& value, const Where& where) {
  const json::object& object = as_object(value, where);
  auto member = [&](std::string_view name) -> const json::value& {
    return required_member(object, name, where);
  };
  SchemaDefinition definition;
  definition.type = as_text(member("type"), where.member("type"));
  definition.version = as_version(member("version"), where.member("version"));
  definition.lifecycle_state = as_text(member("lifecycle_state"), where.member("lifecycle_state"));
  definition.provenance_required =
      as_flag(member("provenance_required"), where.member("provenance_required"));
  const Where at = where.member("fields");
  const json::array& fields = as_array(member("fields"), at);
  definition.fields.reserve(fields.size());
  for (std::size_t i = 0; i < fields.size(); ++i) {
    // Descriptors are kept whole: their insides are checked before registration.
    definition.fields.push_back(as_object(fields[i], at.element(i)));
  }
  return definition;
}

SchemaEntry read_entry(const json::value& value, const Where& where) {
  const json::object& object = as_object(value, where);
  auto member = [&](std::string_view name) -> const json::value& {
    return required_member(object, name, where);
  };
  SchemaEntry entry;
  entry.type = as_text(member("type"), where.member("type"));
  entry.version = as_version(member("version"), where.member("version"));
  entry.order = as_order(member("order"), where.member("order"));
  entry.boot = as_flag(member("boot"), where.member("boot"));
  // An absent `intent_id` and an explicit null both leave the optional empty; any other value that
  // is not a string is an error.
  if (const json::value* intent = object.if_contains("intent_id");
      intent != nullptr && !intent->is_null()) {
    entry.intent_id = as_text(*intent, where.member("intent_id"));
  }
  entry.source = as_text(member("source"), where.member("source"));
  entry.symbol = as_text(member("symbol"), where.member("symbol"));
  entry.exported = as_flag(member("exported"), where.member("exported"));
  entry.definition = read_definition(member("definition"), where.member("definition"));
  return entry;
}

}  // namespace

std::string_view embedded_schemas_text() { return kEmbeddedSchemasJson; }

SchemaData load_schema_data(std::string_view text) {
  auto parsed = js::parse_json(text);
  if (!parsed) throw InternalFault("data/schemas.json parses: " + parsed.error());
  // The empty place from which all paths start. It has to outlive the `at` variables below, which
  // point back to it.
  const Where root;
  const json::object& document = as_object(*parsed, root);

  SchemaData data;
  data.schema_definition = read_definition(required_member(document, "schema_definition", root),
                                           root.member("schema_definition"));
  {
    const Where at = root.member("primordial_types");
    const json::array& types = as_array(required_member(document, "primordial_types", root), at);
    data.primordial_types.reserve(types.size());
    for (std::size_t i = 0; i < types.size(); ++i) {
      data.primordial_types.push_back(as_text(types[i], at.element(i)));
    }
  }
  {
    const Where at = root.member("schemas");
    const json::array& entries = as_array(required_member(document, "schemas", root), at);
    data.schemas.reserve(entries.size());
    for (std::size_t i = 0; i < entries.size(); ++i) {
      data.schemas.push_back(read_entry(entries[i], at.element(i)));
    }
  }
  return data;
}

const SchemaData& load_embedded_schemas() {
  // A function-local static is initialised once; callers that arrive during the parse
  // wait for it. A failed parse throws and leaves nothing half-loaded behind.
  static const SchemaData data = load_schema_data(embedded_schemas_text());
  return data;
}

// A linear scan in table order, so of two entries with the same symbol the earlier wins. The
// pointer leads into `data.schemas` and is valid only while that vector lives unchanged.
const SchemaEntry* find_schema_entry(const SchemaData& data, std::string_view symbol) {
  for (const SchemaEntry& entry : data.schemas) {
    if (entry.symbol == symbol) return &entry;
  }
  return nullptr;
}

// The first use may parse the table and so may throw. Pointers from here lead into the shared
// table and need no owner.
const SchemaEntry* find_schema_entry(std::string_view symbol) {
  return find_schema_entry(load_embedded_schemas(), symbol);
}

bool is_bootstrap_entry(const SchemaEntry& entry) { return entry.source == kBootstrapSource; }

}  // namespace ovik_kl::core::schemas
