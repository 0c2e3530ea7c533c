#pragma once
// The JSON Schema (draft 2020-12) of each tool's parameter record, as the tool list
// hands it to agent clients: generated from the record's declaration on the first ask
// of a thread, checked and trimmed for MCP, and then kept for that thread as one shared,
// immutable object. Every object keeps its keys in insertion order, and the order is
// built on purpose: agent clients compare these documents byte for byte.

#include <cstddef>
#include <expected>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "app/src/agent/tools/tool_params.hpp"

namespace zelto::agent {

namespace json = boost::json;

inline constexpr std::string_view kJsonSchemaDraft202012 = "https://json-schema.org/draft/2020-12/schema";

/// The one fixed setting of the generator: definitions under "$defs", the draft 2020-12
/// meta-schema URI at the root, named types always referred to.
struct InputSchemaSettings {
  std::string_view definitions_key = "$defs";
  std::string_view meta_schema = kJsonSchemaDraft202012;
};

/// The state of the generation of one document: its definitions, in the order of first
/// reference, and which enumeration each definition name stands for.
class SchemaBuilder {
 public:
  explicit SchemaBuilder(InputSchemaSettings settings) : settings_(settings) {}

  const InputSchemaSettings& settings() const { return settings_; }
  /// {"$ref": "#/$defs/<name>"}; the first reference enters the enumeration's schema.
  json::object reference(const EnumSpec& enumeration);
  const json::object& definitions() const { return definitions_; }

 private:
  InputSchemaSettings settings_;
  json::object definitions_;
  std::map<const EnumSpec*, std::string> names_;
};

/// The schema of a field type, optional or not (a description or default is not part of
/// it).
json::value field_schema(SchemaBuilder& builder, const FieldSpec& field);

/// The schema of the optional form of the type `schema` describes.
json::value make_nullable(SchemaBuilder& builder, json::value schema);

/// The generated document of a record: its declared schema, then "title", "$schema" and,
/// when a field refers to an enumeration, "$defs".
json::object root_schema_for(const InputSchemaSettings& settings, const RecordSpec& spec);

/// The MCP check and trim: the root "type" must be "object"; the copy loses its root
/// "title" and "description". Fails with a text naming `member` and what was found.
std::expected<json::object, std::string> validate_input_schema(const json::object& document, std::string_view member);

/// This thread's generated document of the record, made once.
std::shared_ptr<const json::object> cached_record_schema(ToolRecordKind kind);

/// This thread's input schema of the record, made once; every later ask on the thread
/// shares the same object without allocating.
std::shared_ptr<const json::object> cached_input_schema(ToolRecordKind kind);

/// What this thread's caches have made so far: each generated document, and each listed
/// schema (the checked, trimmed copy of a generated document). A warm thread makes
/// neither; tests and benchmarks compare two readings.
struct InputSchemaWork {
  std::size_t generations = 0;
  std::size_t copies = 0;
  bool operator==(const InputSchemaWork&) const = default;
};
InputSchemaWork input_schema_work_on_this_thread();

template <ToolRecord Record>
std::shared_ptr<const json::object> cached_input_schema() {
  return cached_input_schema(ToolRecordTraits<Record>::kind);
}

template <ToolRecord Record>
std::shared_ptr<const json::object> cached_record_schema() {
  return cached_record_schema(ToolRecordTraits<Record>::kind);
}

}  // namespace zelto::agent
