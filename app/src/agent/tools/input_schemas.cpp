/*
 * Builds the JSON Schema of a tool's parameter record from its declared fields, trims a copy for
 * the tool list, and keeps both per thread. root_schema_for walks the fields and field_schema maps
 * each one's type, while the SchemaBuilder passed along collects the enumerations met on the way,
 * so the definitions can be attached only after the last field. Members are written in the order
 * the calls run, so moving an emplace changes the document's bytes. The caches and counters are
 * thread-local and need no lock.
 */
#include "app/src/agent/tools/input_schemas.hpp"

#include <array>
#include <cstdio>
#include <cstdlib>
#include <utility>

#include <boost/json/array.hpp>

#include "kl/js/compact_json.hpp"
#include "kl/js/json.hpp"

namespace zelto::agent {

namespace {

/// A JSON Pointer token: "~" as "~0", "/" as "~1".
std::string pointer_token(std::string_view name) {
  // One pass over the characters keeps an added escape from being escaped again: "a/b~" becomes
  // "a~1b~0".
  std::string out;
  for (const char c : name) {
    if (c == '~') {
      out += "~0";
    } else if (c == '/') {
      out += "~1";
    } else {
      out.push_back(c);
    }
  }
  return out;
}

// Without value descriptions the values share one flat "enum" list; with them each value becomes a
// "oneOf" alternative, because a flat list has no place for a text per value.
json::object enum_schema(const EnumSpec& enumeration) {
  json::object schema;
  if (enumeration.value_descriptions.empty()) {
    schema.emplace("type", "string");
    json::array values;
    for (const std::string_view value : enumeration.values) values.emplace_back(value);
    schema.emplace("enum", std::move(values));
  } else {
    json::array alternatives;
    for (std::size_t i = 0; i < enumeration.values.size(); ++i) {
      json::object alternative;
      alternative.emplace("type", "string");
      alternative.emplace("const", enumeration.values[i]);
      if (i < enumeration.value_descriptions.size() && !enumeration.value_descriptions[i].empty()) {
        alternative.emplace("description", enumeration.value_descriptions[i]);
      }
      alternatives.emplace_back(std::move(alternative));
    }
    schema.emplace("oneOf", std::move(alternatives));
  }
  if (!enumeration.description.empty()) schema.emplace("description", enumeration.description);
  return schema;
}

// Reads only a boolean schema and the "type" member, as a string or a list. The schema true
// accepts everything, null included; a null that sits behind a "$ref" is not looked for.
bool admits_null(const json::value& schema) {
  if (schema.is_bool()) return schema.get_bool();
  const json::object* object = schema.if_object();
  if (object == nullptr) return false;
  const json::value* type = object->if_contains("type");
  if (type == nullptr) return false;
  if (type->is_string()) return type->get_string() == "null";
  if (const json::array* types = type->if_array()) {
    for (const json::value& t : *types) {
      if (t.is_string() && t.get_string() == "null") return true;
    }
  }
  return false;
}

bool array_holds_null(const json::array& values) {
  for (const json::value& v : values) {
    if (v.is_null()) return true;
  }
  return false;
}

bool array_holds_text(const json::array& values, std::string_view text) {
  for (const json::value& v : values) {
    if (v.is_string() && v.get_string() == text) return true;
  }
  return false;
}

json::object null_schema() {
  json::object schema;
  schema.emplace("type", "null");
  return schema;
}

/// Removes `key` from the root the way the MCP trim is specified: the object's last
/// member takes the removed member's place, every other member keeps its own. Built as
/// a new object so that no container's erase order is relied on.
json::object remove_moving_last(const json::object& object, std::string_view key) {
  const auto found = object.find(key);
  if (found == object.end()) return object;
  const auto last = object.end() - 1;
  json::object out;
  out.reserve(object.size() - 1);
  // Removing b from a, b, c, d gives a, d, c: d is written at b's place and skipped at its own.
  // When the removed member is itself the last, nothing moves.
  for (auto it = object.begin(); it != object.end(); ++it) {
    if (it == found) {
      if (found != last) out.emplace(last->key(), last->value());
      continue;
    }
    if (it == last && found != last) continue;
    out.emplace(it->key(), it->value());
  }
  return out;
}

/// Only a change to a record's declaration can get here; no input can.
[[noreturn]] void input_schema_fault(std::string_view record, std::string_view text) {
  std::fprintf(stderr, "agent: the input schema of %.*s is broken: %.*s\n", static_cast<int>(record.size()),
               record.data(), static_cast<int>(text.size()), text.data());
  std::abort();
}

thread_local InputSchemaWork this_thread_work;

}  // namespace

// Enumerations are told apart by the address of their spec, not by name, so a spec must stay at
// one address while the builder is in use. Two specs both named "Kind" get the definitions "Kind"
// and "Kind2"; a repeated reference reuses the stored name.
json::object SchemaBuilder::reference(const EnumSpec& enumeration) {
  auto known = names_.find(&enumeration);
  if (known == names_.end()) {
    std::string name(enumeration.name);
    for (int suffix = 2; definitions_.contains(name); ++suffix) {
      name = std::string(enumeration.name) + std::to_string(suffix);
    }
    // The placeholder holds the definition's place at its first reference, whatever the
    // generation of its schema adds meanwhile.
    definitions_.emplace(name, false);
    definitions_.insert_or_assign(name, enum_schema(enumeration));
    known = names_.emplace(&enumeration, std::move(name)).first;
  }
  json::object ref;
  ref.emplace("$ref", "#/" + pointer_token(settings_.definitions_key) + "/" + pointer_token(known->second));
  return ref;
}

json::value field_schema(SchemaBuilder& builder, const FieldSpec& field) {
  json::object schema;
  switch (field.type) {
    case FieldType::text: schema.emplace("type", "string"); break;
    case FieldType::boolean: schema.emplace("type", "boolean"); break;
    case FieldType::u64:
      schema.emplace("type", "integer");
      schema.emplace("format", "uint64");
      schema.emplace("minimum", 0);
      break;
    case FieldType::text_list: {
      schema.emplace("type", "array");
      json::object items;
      items.emplace("type", "string");
      schema.emplace("items", std::move(items));
      break;
    }
    case FieldType::enumeration: schema = builder.reference(*field.enumeration); break;
  }
  if (!field.optional) return schema;
  return make_nullable(builder, json::value(std::move(schema)));
}

// The schema false accepts nothing, so its optional form is null alone; true already accepts null.
// After that, a value that is not an object makes as_object throw.
json::value make_nullable(SchemaBuilder& /*builder*/, json::value schema) {
  if (schema.is_bool()) return schema.get_bool() ? schema : json::value(null_schema());
  json::object& object = schema.as_object();
  if (object.size() == 1 && object.contains("anyOf")) {
    if (const json::array* alternatives = object.at("anyOf").if_array()) {
      for (const json::value& alternative : *alternatives) {
        if (admits_null(alternative)) return schema;
      }
    }
  }
  // These keywords go on constraining the value whatever "type" says, so widening "type" alone
  // could not let null in. Such a schema is wrapped whole: a "$ref" object becomes the first
  // "anyOf" alternative and {"type":"null"} the second.
  const bool composite = object.contains("if") || object.contains("allOf") || object.contains("anyOf") ||
                         object.contains("oneOf") || object.contains("$ref");
  if (!composite) {
    if (json::value* type = object.if_contains("type")) {
      if (type->is_string() && type->get_string() != "null") {
        // The list is built first because the string it copies lives in the value about to be
        // replaced; "string" becomes ["string","null"].
        json::array types;
        types.emplace_back(type->get_string());
        types.emplace_back("null");
        *type = std::move(types);
      } else if (json::array* types = type->if_array(); types != nullptr && !array_holds_text(*types, "null")) {
        types->emplace_back("null");
      }
    }
    // Each keyword must accept null by itself, so widening "type" is not enough here. A "const"
    // allows a single value, so 5 turns into "enum":[5,null]; it is copied before the erase
    // because constant points into the object.
    if (const json::value* constant = object.if_contains("const")) {
      json::array values;
      values.push_back(*constant);
      values.emplace_back(nullptr);
      ovik_kl::js::stable_erase(object, "const");
      object.emplace("enum", std::move(values));
    } else if (json::value* values = object.if_contains("enum")) {
      if (json::array* list = values->if_array(); list != nullptr && !array_holds_null(*list)) {
        list->emplace_back(nullptr);
      }
    }
    return schema;
  }
  json::array alternatives;
  alternatives.push_back(std::move(schema));
  alternatives.emplace_back(null_schema());
  json::object wrapped;
  wrapped.emplace("anyOf", std::move(alternatives));
  return wrapped;
}

json::object root_schema_for(const InputSchemaSettings& settings, const RecordSpec& spec) {
  SchemaBuilder builder(settings);
  json::object schema;
  schema.emplace("type", "object");
  schema.emplace("additionalProperties", false);
  for (const FieldSpec& field : spec.fields) {
    json::value property = field_schema(builder, field);
    if (json::object* members = property.if_object()) {
      // Added after any nullable wrapping, so the text and the default sit beside "$ref" or
      // "anyOf" and not within an alternative.
      if (!field.description.empty()) members->emplace("description", field.description);
      if (field.default_false) members->emplace("default", false);
    }
    // Created at the first field, so a record without fields has no "properties"; "required"
    // likewise appears with the first required field.
    if (!schema.contains("properties")) schema.emplace("properties", json::object());
    schema.at("properties").as_object().emplace(field.name, std::move(property));
    if (field.required()) {
      if (!schema.contains("required")) schema.emplace("required", json::array());
      schema.at("required").as_array().emplace_back(field.name);
    }
  }
  if (!schema.contains("title")) schema.emplace("title", spec.name);
  schema.emplace("$schema", settings.meta_schema);
  if (!builder.definitions().empty()) schema.emplace(settings.definitions_key, builder.definitions());
  return schema;
}

std::expected<json::object, std::string> validate_input_schema(const json::object& document,
                                                               std::string_view member) {
  // The value must be exactly that string: a list such as ["object","null"] is refused, and its
  // compact JSON is quoted in the message.
  const json::value* type = document.if_contains("type");
  if (type == nullptr || !type->is_string() || type->get_string() != "object") {
    std::string text(member);
    text += ": the root \"type\" must be \"object\", found ";
    text += type == nullptr ? std::string("no \"type\"") : ovik_kl::js::compact_json_text(*type);
    return std::unexpected(std::move(text));
  }
  // Only root members go, so a property named "title" stays. In a generated document the last
  // member moves into the title's place: an ending of "title", "$schema", "$defs" becomes "$defs",
  // "$schema".
  return remove_moving_last(remove_moving_last(document, "title"), "description");
}

std::shared_ptr<const json::object> cached_record_schema(ToolRecordKind kind) {
  thread_local std::array<std::shared_ptr<const json::object>, kToolRecordCount> record_schemas;
  const RecordSpec& spec = record_spec(kind);
  std::shared_ptr<const json::object>& slot = record_schemas[static_cast<std::size_t>(kind)];
  // The counter moves only once the slot is filled, so a throw during generation leaves both
  // unchanged and the next ask tries again.
  if (!slot) {
    slot = std::make_shared<const json::object>(root_schema_for(InputSchemaSettings{}, spec));
    ++this_thread_work.generations;
  }
  return slot;
}

std::shared_ptr<const json::object> cached_input_schema(ToolRecordKind kind) {
  thread_local std::array<std::shared_ptr<const json::object>, kToolRecordCount> input_schemas;
  const RecordSpec& spec = record_spec(kind);
  std::shared_ptr<const json::object>& slot = input_schemas[static_cast<std::size_t>(kind)];
  if (!slot) {
    // Goes through the other cache, so the first ask here can raise both counters. A failed check
    // ends the process, so checked holds a value when it is moved from below.
    auto checked = validate_input_schema(*cached_record_schema(kind), "inputSchema");
    if (!checked) input_schema_fault(spec.name, checked.error());
    slot = std::make_shared<const json::object>(std::move(*checked));
    ++this_thread_work.copies;
  }
  return slot;
}

InputSchemaWork input_schema_work_on_this_thread() { return this_thread_work; }

}  // namespace zelto::agent
