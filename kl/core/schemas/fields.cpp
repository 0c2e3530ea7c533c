/*
 * Checks a row's values against the field descriptors of its schema and words the first mismatch.
 * `validate_field_value` drives the work: it takes the descriptors in order, settles absent and
 * null values itself, and passes the rest to `check_kind` with the kind parsed from the
 * descriptor. `check_kind` answers only the bare problem, to which the caller adds field and
 * schema. An empty optional means "no problem" from the checks, but "no known kind" from the kind
 * lookups.
 */
#include "kl/core/schemas/fields.hpp"

#include <array>
#include <cmath>

#include "kl/js/date.hpp"

namespace ovik_kl::core::schemas {

namespace {

// Positions must match the `FieldKind` enumerators, since the code casts between the two both
// ways: "iso8601" sits at index 6, as does `FieldKind::iso8601`. A new kind needs its name at the
// same position here and a case in `check_kind`.
constexpr std::array<std::string_view, 8> kKindNames = {
    "string", "integer", "number", "boolean", "object", "array", "iso8601", "enum"};

// ECMAScript typeof of a present, non-null JSON value.
std::string_view typeof_name(const json::value& value) {
  if (value.is_bool()) return "boolean";
  if (value.is_number()) return "number";
  if (value.is_string()) return "string";
  // Arrays land here too, as they do under typeof.
  return "object";
}

// The JSON type name, used where arrays must be told apart from objects.
std::string_view json_type_name(const json::value& value) {
  if (value.is_array()) return "array";
  return typeof_name(value);
}

bool is_integral_number(const json::value& value) {
  if (value.is_int64() || value.is_uint64()) return true;
  if (!value.is_double()) return false;
  double number = value.get_double();
  // A whole number stored as a double passes: 3.0 is an integer here and 3.5 is not. The finite
  // test is needed because truncating infinity gives infinity, which would compare equal.
  return std::isfinite(number) && std::trunc(number) == number;
}

// Answers the check's own text on a mismatch, without the field prefix.
std::optional<std::string> check_kind(FieldKind kind, const json::value& value,
                                      const json::object& descriptor) {
  auto expected = [&](std::string_view what, std::string_view got) {
    std::string text = "expected ";
    text += what;
    text += ", got ";
    text += got;
    return std::optional<std::string>(std::move(text));
  };
  switch (kind) {
    case FieldKind::string:
      if (!value.is_string()) return expected("string", typeof_name(value));
      return std::nullopt;
    case FieldKind::integer:
      if (!is_integral_number(value)) return expected("integer", typeof_name(value));
      return std::nullopt;
    case FieldKind::number:
      if (!value.is_number()) return expected("number", typeof_name(value));
      return std::nullopt;
    case FieldKind::boolean:
      if (!value.is_bool()) return expected("boolean", typeof_name(value));
      return std::nullopt;
    case FieldKind::object:
      // Names the JSON type so that an array given for an object reads "expected object, got
      // array"; typeof would say "got object".
      if (!value.is_object()) return expected("object", json_type_name(value));
      return std::nullopt;
    case FieldKind::array:
      // typeof is enough here, because a value that reaches the message is known not to be an
      // array.
      if (!value.is_array()) return expected("array", typeof_name(value));
      return std::nullopt;
    case FieldKind::iso8601: {
      if (!value.is_string()) return expected("ISO-8601 string", typeof_name(value));
      std::string_view text = value.get_string();
      if (js::js_date_parse(text)) return std::nullopt;
      std::string message = "not a parseable ISO-8601 date: '";
      message += text;
      message += '\'';
      return message;
    }
    case FieldKind::enumeration: {
      if (!value.is_string()) return expected("enum string", typeof_name(value));
      std::string_view text = value.get_string();
      // Only string elements are allowed values; a missing or non-array "enum" allows none.
      const json::value* allowed = descriptor.if_contains("enum");
      const json::array* values = allowed != nullptr ? allowed->if_array() : nullptr;
      if (values != nullptr) {
        for (const json::value& element : *values) {
          if (element.is_string() && element.get_string() == text) return std::nullopt;
        }
      }
      // The list shows just the strings that could have matched. With "enum" as ["a", 1, "b"] and
      // the value "c" the text is "value 'c' not in enum [a, b]"; with no usable list it ends in
      // "[]".
      std::string message = "value '";
      message += text;
      message += "' not in enum [";
      bool first = true;
      if (values != nullptr) {
        for (const json::value& element : *values) {
          if (!element.is_string()) continue;
          if (!first) message += ", ";
          message += element.get_string();
          first = false;
        }
      }
      message += ']';
      return message;
    }
  }
  return std::nullopt;
}

void append_schema_label(std::string& out, const SchemaDefinition& definition) {
  out += definition.type;
  out += '/';
  out += std::to_string(definition.version);
}

}  // namespace

std::string_view field_kind_name(FieldKind kind) {
  // The index is not range-checked, so `kind` must be one of the declared enumerators.
  return kKindNames[static_cast<std::size_t>(kind)];
}

std::optional<FieldKind> parse_field_kind(std::string_view name) {
  for (std::size_t i = 0; i < kKindNames.size(); ++i) {
    if (kKindNames[i] == name) return static_cast<FieldKind>(i);
  }
  return std::nullopt;
}

std::optional<FieldKind> descriptor_kind(const json::object& descriptor) {
  const json::value* kind = descriptor.if_contains("kind");
  if (kind == nullptr || !kind->is_string()) return std::nullopt;
  return parse_field_kind(kind->get_string());
}

// The view points into the descriptor's own string and must not outlive it.
std::string_view descriptor_name(const json::object& descriptor) {
  const json::value* name = descriptor.if_contains("name");
  if (name == nullptr || !name->is_string()) return {};
  return name->get_string();
}

std::optional<std::string> validate_field_value(const SchemaDefinition& definition,
                                                const json::object& row) {
  for (const json::object& descriptor : definition.fields) {
    std::string_view name = descriptor_name(descriptor);
    const json::value* value = row.if_contains(name);
    // Null counts as absent, so an optional field may hold null whatever its kind, and a required
    // one fails as missing.
    if (value == nullptr || value->is_null()) {
      const json::value* required = descriptor.if_contains("required");
      // Just the boolean true makes a field required; the string "true" or the number 1 leaves it
      // optional.
      if (required != nullptr && required->is_bool() && required->get_bool()) {
        std::string message = "missing required field '";
        message += name;
        message += "' for ";
        append_schema_label(message, definition);
        return message;
      }
      continue;
    }
    auto kind = descriptor_kind(descriptor);
    // A descriptor without a recognised kind puts no constraint on the value's type, though its
    // "required" flag has already been applied above.
    if (!kind) continue;
    if (auto problem = check_kind(*kind, *value, descriptor)) {
      // For field "n" of schema "t" version 1 that wants an integer and holds a string, the result
      // is "field 'n' for t/1: expected integer, got string".
      std::string message = "field '";
      message += name;
      message += "' for ";
      append_schema_label(message, definition);
      message += ": ";
      message += *problem;
      return message;
    }
  }
  return std::nullopt;
}

bool field_is_set(const json::value* value) {
  if (value == nullptr || value->is_null()) return false;
  // Emptiness matters for strings alone: 0, false, [] and {} all count as set, and so does a
  // string of blanks.
  return !(value->is_string() && value->get_string().empty());
}

bool field_is_set(const json::object& row, std::string_view field) {
  return field_is_set(row.if_contains(field));
}

}  // namespace ovik_kl::core::schemas
