/*
 * Keeps a ledger's schema definitions in a map and converts them to and from the rows that record
 * them. A run-time registration goes through register_schema: write_schema_registration turns the
 * definition into a checked row, schema_from_row reads that row back, and insert stores the
 * result. rebuild_from_rows uses the reading half alone to refill the map from a stored ledger.
 * check_row then looks up the definition for a row's type and version, while validate_definition
 * compares the program's definition with the stored one. register_bootstrap_schemas consults the
 * ledger's index instead and leaves the map alone.
 */
#include "kl/core/schemas/registry.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <utility>

#include "kl/core/schemas/fields.hpp"
#include "kl/core/trace.hpp"
#include "kl/js/date.hpp"
#include "kl/js/text.hpp"

namespace ovik_kl::core::schemas {

namespace {

// Matched exactly and case-sensitively by validate_schema_definition when a definition is written.
// schema_from_row asks only for a string, so a stored row with another word still loads.
constexpr std::array<std::string_view, 5> kLifecycles = {"draft", "experimental", "active",
                                                         "deprecated", "sunset"};

std::string field_label(std::size_t position) {
  return "fields[" + std::to_string(position) + "]";
}

// The kind member as ToString renders it, "undefined" when it is missing.
std::string kind_text(const json::object& descriptor) {
  js::ValueView kind = descriptor.if_contains("kind");
  return kind == nullptr ? std::string("undefined") : js::js_to_string(*kind);
}

// A "required" that is not the boolean true counts as false.
bool is_required(const json::object& descriptor) {
  js::ValueView required = descriptor.if_contains("required");
  return required != nullptr && required->is_bool() && required->get_bool();
}

std::string_view required_word(const json::object& descriptor) {
  return is_required(descriptor) ? "required" : "optional";
}

// The string elements of the descriptor's "enum" array; empty when there is none.
std::vector<std::string_view> enum_values(const json::object& descriptor) {
  // The views point into the descriptor's own strings, so the result is usable only while that
  // descriptor lives unchanged.
  std::vector<std::string_view> values;
  js::ValueView member = descriptor.if_contains("enum");
  if (member == nullptr || !member->is_array()) return values;
  for (js::ValueView element : member->get_array()) {
    if (element.is_string()) values.push_back(element.get_string());
  }
  return values;
}

// A missing member gives false just as a malformed one does, and the caller tells the two apart by
// the null pointer. An empty array gives true, because all_of holds over no elements.
bool is_string_array(js::ValueView value) {
  if (value == nullptr || !value->is_array()) return false;
  js::ArrayView elements = value->get_array();
  return std::all_of(elements.begin(), elements.end(), [](js::ValueView element) { return element.is_string(); });
}

std::optional<std::string> descriptor_fault(const json::object& descriptor, std::size_t position) {
  js::ValueView name = descriptor.if_contains("name");
  if (name == nullptr || !name->is_string() || name->get_string().empty()) {
    return field_label(position) + ".name must be a non-empty string";
  }
  auto kind = descriptor_kind(descriptor);
  if (!kind) {
    return field_label(position) + ".kind '" + kind_text(descriptor) + "' is not a valid field kind";
  }
  js::ValueView required = descriptor.if_contains("required");
  if (required == nullptr || !required->is_bool()) {
    return field_label(position) + ".required must be a boolean";
  }
  js::ValueView description = descriptor.if_contains("description");
  if (description == nullptr || !description->is_string()) {
    return field_label(position) + ".description must be a string";
  }
  js::ValueView values = descriptor.if_contains("enum");
  // A proper list passes for any kind, so the two tests below see only a missing or malformed one.
  // An enumeration is refused in both cases; another kind is refused only when the member exists,
  // so a non-enum field with 5 as its enum fails and one without the member passes.
  if (is_string_array(values)) return std::nullopt;
  if (*kind == FieldKind::enumeration) {
    return field_label(position) + " is an enum but has no string[] 'enum' set";
  }
  if (values != nullptr) return field_label(position) + ".enum must be a string[] when present";
  return std::nullopt;
}

// The first descriptor with the name wins. The pointer refers into definition.fields, so it dies
// with that vector or its reallocation.
const json::object* find_descriptor(const SchemaDefinition& definition, std::string_view name) {
  for (const json::object& descriptor : definition.fields) {
    if (descriptor_name(descriptor) == name) return &descriptor;
  }
  return nullptr;
}

// "<name> value<s> <a, b> <where>" for the values of `from` that `other` lacks.
void add_enum_difference(std::vector<std::string>& problems, std::string_view name,
                         const std::vector<std::string_view>& from,
                         const std::vector<std::string_view>& other, std::string_view where) {
  std::vector<std::string_view> missing;
  for (std::string_view value : from) {
    // Keeps the order of `from`. With the name status, {a, b, c} against {a} and "in the code
    // only", the finished text is: status values b, c in the code only.
    if (std::find(other.begin(), other.end(), value) == other.end()) missing.push_back(value);
  }
  if (missing.empty()) return;
  std::string text(name);
  text += missing.size() == 1 ? " value " : " values ";
  for (std::size_t i = 0; i < missing.size(); ++i) {
    if (i > 0) text += ", ";
    text += missing[i];
  }
  text += ' ';
  text += where;
  problems.push_back(std::move(text));
}

// The version plays no part, so a new version of a primordial type is refused like the first. The
// registration type is tested by itself, before the embedded table is consulted.
bool is_reserved_type(std::string_view type) {
  if (type == kRegistrationType) return true;
  const auto& primordial = load_embedded_schemas().primordial_types;
  return std::find(primordial.begin(), primordial.end(), type) != primordial.end();
}

}  // namespace

// Gives entry/1 for type entry and version 1. SchemaRegistry::contains writes the same bytes by
// hand into its buffer, so a change of format has to be made in both places or lookups miss.
std::string schema_key(std::string_view type, std::uint64_t version) {
  std::string key(type);
  key += '/';
  key += std::to_string(version);
  return key;
}

// Gives meta:schemas:entry:1 for entry and 1. register_bootstrap_schemas searches the ledger by
// this text, so a different format would make registrations already stored look absent and build
// them again.
std::string registration_row_key(std::string_view type, std::uint64_t version) {
  std::string key = "meta:schemas:";
  key += type;
  key += ':';
  key += std::to_string(version);
  return key;
}

const SchemaDefinition* SchemaRegistry::contains(std::string_view type,
                                                 std::uint64_t version) const {
  // The write gate asks once per append: form the key on the stack when it fits.
  char buffer[96];
  // One byte is for the slash and 20 are for the longest decimal uint64, 18446744073709551615. A
  // type of 75 bytes just fits, 75 + 1 + 20 = 96, and to_chars then has room for any version.
  if (type.size() + 1 + 20 <= sizeof buffer) {
    std::copy(type.begin(), type.end(), buffer);
    char* end = buffer + type.size();
    *end++ = '/';
    end = std::to_chars(end, buffer + sizeof buffer, version).ptr;
    auto found = definitions_.find(std::string_view(buffer, static_cast<std::size_t>(end - buffer)));
    return found == definitions_.end() ? nullptr : &found->second;
  }
  auto found = definitions_.find(schema_key(type, version));
  return found == definitions_.end() ? nullptr : &found->second;
}

void SchemaRegistry::insert(SchemaDefinition definition) {
  std::string key = schema_key(definition.type, definition.version);
  definitions_.insert_or_assign(std::move(key), std::move(definition));
}

std::optional<std::string> SchemaRegistry::check_row(std::string_view type, std::uint64_t version,
                                                     const fsl::Row& row) const {
  // Only this one version is let through; another version of the registration type needs a
  // registered definition like the rest.
  if (type == kRegistrationType && version == kRegistrationVersion) return std::nullopt;
  // The match is exact: with only note/1 registered, a row of note/2 is refused instead of being
  // checked against version 1.
  if (const SchemaDefinition* definition = contains(type, version)) {
    return validate_field_value(*definition, row);
  }
  return "no registered schema for '" + schema_key(type, version) + "'";
}

std::expected<fsl::Row, std::string> SchemaRegistry::register_schema(
    const SchemaDefinition& definition, const WriteContext& context) {
  // The refusals come first and the insert is the last step, so a failure on the way leaves the
  // registry as it was.
  if (is_reserved_type(definition.type)) {
    return std::unexpected("registerSchema refused: '" + definition.type +
                           "' is a reserved/primordial type (kernel vocabulary); it evolves only "
                           "through an authorized kernel edit, not a runtime registration");
  }
  if (contains(definition.type, definition.version) != nullptr) {
    return std::unexpected("registerSchema refused: " +
                           schema_key(definition.type, definition.version) +
                           " already registered (registration is append-only; register a new "
                           "version v" +
                           std::to_string(definition.version + 1) + " to evolve it)");
  }
  auto row = write_schema_registration(definition, context);
  if (!row) return row;
  // The registry holds what the row says, so the definition and its registration agree
  // member for member.
  auto read_back = schema_from_row(*row);
  if (!read_back) return std::unexpected(std::move(read_back.error()));
  insert(std::move(*read_back));
  return row;
}

// An empty result means either not registered or in agreement, which is_registered separates with
// its own lookup.
std::optional<std::string> SchemaRegistry::validate_definition(
    const SchemaDefinition& definition) const {
  const SchemaDefinition* registered = contains(definition.type, definition.version);
  if (registered == nullptr) return std::nullopt;
  std::vector<std::string> problems = schema_definition_problems(definition, *registered);
  if (problems.empty()) return std::nullopt;
  std::string text = "d2 schemas: " + schema_key(definition.type, definition.version) +
                     " in this build differs from the definition this ledger registered (";
  for (std::size_t i = 0; i < problems.size(); ++i) {
    if (i > 0) text += "; ";
    text += problems[i];
  }
  text +=
      "). A field only the code declares is not validated on this ledger, and an enum value "
      "only the code knows is refused at write. Remedy: register the change as ";
  text += schema_key(definition.type, definition.version + 1);
  text += '.';
  return text;
}

bool SchemaRegistry::is_registered(const SchemaDefinition& definition) const {
  // A drift text can exist only when the lookup inside validate_definition found a definition, so
  // returning true needs no second lookup.
  if (auto drift = validate_definition(definition)) {
    tracing_logger("ovik_kl::core::schemas")->warn("{}", *drift);
    return true;
  }
  return contains(definition.type, definition.version) != nullptr;
}

std::optional<std::string> SchemaRegistry::rebuild_from_rows(
    std::span<const fsl::SharedRow> rows) {
  clear();
  for (const fsl::SharedRow& row : rows) {
    // Both the type and the version must match before a row is parsed, so rows of other schemas
    // cannot fail the rebuild.
    if (fsl::row_schema(*row) != kRegistrationType ||
        fsl::row_version(*row) != kRegistrationVersion) {
      continue;
    }
    auto definition = schema_from_row(*row);
    if (!definition) return std::move(definition.error());
    insert(std::move(*definition));
  }
  return std::nullopt;
}

void SchemaRegistry::clear() { definitions_.clear(); }

std::optional<std::string> reload_schemas(SchemaRegistry& registry,
                                          std::span<const fsl::SharedRow> rows) {
  return registry.rebuild_from_rows(rows);
}

std::optional<std::string> validate_schema_definition(const SchemaDefinition& definition) {
  if (definition.type.empty()) return "type must be a non-empty string";
  if (definition.version == 0) {
    return "version must be a positive integer, got " + std::to_string(definition.version);
  }
  if (std::find(kLifecycles.begin(), kLifecycles.end(), definition.lifecycle_state) ==
      kLifecycles.end()) {
    return "lifecycle_state '" + definition.lifecycle_state + "' is not a valid lifecycle";
  }
  for (std::size_t i = 0; i < definition.fields.size(); ++i) {
    if (auto fault = descriptor_fault(definition.fields[i], i)) return fault;
  }
  return std::nullopt;
}

// The first pass walks the program's fields and covers those on both sides and those only in the
// code; the second finds the ledger's extras. Descriptions, the lifecycle state, the provenance
// flag and the order of fields are not compared, so changing only those yields no problem.
std::vector<std::string> schema_definition_problems(const SchemaDefinition& program,
                                                    const SchemaDefinition& ledger) {
  std::vector<std::string> problems;
  for (const json::object& p : program.fields) {
    std::string_view name = descriptor_name(p);
    const json::object* l = find_descriptor(ledger, name);
    if (l == nullptr) {
      problems.push_back("field " + std::string(name) + " (" + std::string(required_word(p)) +
                         ") is in the code only");
      continue;
    }
    if (descriptor_kind(p) != descriptor_kind(*l)) {
      problems.push_back("field " + std::string(name) + " is " + kind_text(p) +
                         " in the code and " + kind_text(*l) + " on the ledger");
    }
    if (is_required(p) != is_required(*l)) {
      problems.push_back("field " + std::string(name) + " is " + std::string(required_word(p)) +
                         " in the code and " + std::string(required_word(*l)) + " on the ledger");
    }
    std::vector<std::string_view> program_values = enum_values(p);
    std::vector<std::string_view> ledger_values = enum_values(*l);
    // Two calls with the lists swapped report both directions. Code {b, c} against ledger {a, b}
    // gives value c in the code only and value a on the ledger only; reordering the values gives
    // nothing.
    add_enum_difference(problems, name, program_values, ledger_values, "in the code only");
    add_enum_difference(problems, name, ledger_values, program_values, "on the ledger only");
  }
  for (const json::object& l : ledger.fields) {
    std::string_view name = descriptor_name(l);
    if (find_descriptor(program, name) == nullptr) {
      problems.push_back("field " + std::string(name) + " is on the ledger only");
    }
  }
  return problems;
}

std::expected<fsl::Row, std::string> write_schema_registration(const SchemaDefinition& definition,
                                                               const WriteContext& context) {
  if (auto fault = validate_schema_definition(definition)) {
    return std::unexpected("schema registration rejected: malformed schema \u2014 " + *fault);
  }
  auto created_at = js::js_iso_string(context.clock());
  if (!created_at) {
    return std::unexpected(
        std::string("schema registration rejected: the clock gave an invalid time value"));
  }

  // Member order is part of the row's text and so of its hash.
  fsl::Row row = fsl::stamped_row(registration_row_key(definition.type, definition.version), kRegistrationType,
                                  kRegistrationVersion, context.actor_id, *created_at, context.intent_id,
                                  context.epistemic, 5);
  // These members describe the schema being registered, whereas the stamp holds the registration
  // type and version of the row itself. For entry/1, type is entry and schema_version is 1.
  row.emplace("type", definition.type);
  row.emplace("schema_version", definition.version);
  row.emplace("lifecycle_state", definition.lifecycle_state);
  row.emplace("provenance_required", definition.provenance_required);
  json::array fields;
  fields.reserve(definition.fields.size());
  for (const json::object& descriptor : definition.fields) fields.emplace_back(descriptor);
  row.emplace("fields", std::move(fields));

  // SchemaRegistry::check_row lets registration rows pass, so this is where their content is
  // measured against the schema for schemas.
  if (auto problem = validate_field_value(load_embedded_schemas().schema_definition, row)) {
    return std::unexpected("schema registration rejected: " + *problem);
  }
  auto checked = fsl::check_new_row(std::move(row));
  if (!checked) return std::unexpected("schema registration rejected: " + checked.error());
  return checked;
}

std::expected<SchemaDefinition, std::string> schema_from_row(fsl::RowView row) {
  // Fetched first only to name the row in a refusal; a missing key does not itself make the row
  // malformed.
  js::ValueView key = row.if_contains("_key");
  auto malformed = [&](std::string_view reason) {
    std::string text = "schema row ";
    if (key != nullptr && key->is_string()) {
      text += key->get_string();
    } else {
      text += "<no _key>";
    }
    text += " is malformed: ";
    text += reason;
    return std::unexpected(std::move(text));
  };

  js::ValueView type = row.if_contains("type");
  if (type == nullptr || !type->is_string()) return malformed("type must be a string");
  js::ValueView version = row.if_contains("schema_version");
  // The is_number test guards the conversion. Zero passes as non-negative, so it is refused
  // separately below.
  auto positive = version != nullptr && version->is_number()
                      ? js::as_non_negative_integer(*version)
                      : std::nullopt;
  if (!positive || *positive == 0) return malformed("schema_version must be a positive integer");
  js::ValueView lifecycle = row.if_contains("lifecycle_state");
  if (lifecycle == nullptr || !lifecycle->is_string()) {
    return malformed("lifecycle_state must be a string");
  }
  js::ValueView provenance = row.if_contains("provenance_required");
  if (provenance == nullptr || !provenance->is_bool()) {
    return malformed("provenance_required must be a boolean");
  }
  js::ValueView fields = row.if_contains("fields");
  if (fields == nullptr || !fields->is_array()) return malformed("fields must be an array");

  SchemaDefinition definition;
  definition.type = type->get_string();
  definition.version = *positive;
  definition.lifecycle_state = lifecycle->get_string();
  definition.provenance_required = provenance->get_bool();
  definition.fields.reserve(fields->get_array().size());
  for (js::ValueView field : fields->get_array()) {
    // One element of another type rejects the whole row, and the partly filled definition is
    // dropped. What the objects hold is not checked here.
    if (!field.is_object()) return malformed("fields must hold objects");
    definition.fields.push_back(field.get_object().to_json());
  }
  return definition;
}

std::expected<BootstrapRegistrations, std::string> register_bootstrap_schemas(
    const fsl::FslIndex& index, const WriteContext& context) {
  BootstrapRegistrations result;
  for (const SchemaEntry& entry : load_embedded_schemas().schemas) {
    if (!is_bootstrap_entry(entry)) continue;
    const SchemaDefinition& definition = entry.definition;
    // Looked up in the ledger's index, so a second run over a ledger that took the first run's
    // rows builds nothing and only counts.
    if (!index.rows_for_key(registration_row_key(definition.type, definition.version)).empty()) {
      ++result.already_present;
      continue;
    }
    auto row = write_schema_registration(definition, context);
    // Rows built so far are lost with `result`, so the caller gets the full set or an error.
    if (!row) return std::unexpected(std::move(row.error()));
    result.rows.push_back(std::move(*row));
    ++result.built;
  }
  return result;
}

}  // namespace ovik_kl::core::schemas
