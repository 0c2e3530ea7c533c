/*
 * Checks a JSON value against a table of field specs and writes the accepted values into a record
 * it knows only as a `void*`. Control goes down from the whole object to each member and then to
 * the member's type, and the first failure comes back up as a plain reason text. Only the
 * outermost function turns that reason into a ToolError, so the helpers know nothing of the prefix
 * or the error code.
 */
#include "app/src/agent/tools/tool_arguments.hpp"

#include <algorithm>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/json/object.hpp>
#include <fmt/format.h>

#include "kl/js/compact_json.hpp"
#include "kl/js/quoted_literal.hpp"

namespace zelto::agent {

namespace {

/// The reason of a failed reading, the text after the prefix.
using ReadReason = std::string;

/// "`a`", "`a` or `b`", "one of `a`, `b`, `c`".
template <class Names>
std::string expected_names(const Names& names) {
  const std::size_t count = std::size(names);
  // Reached for a record without fields: {"x":1} then gives "unknown field `x`, expected nothing".
  if (count == 0) return "nothing";
  if (count == 1) return fmt::format("`{}`", *std::begin(names));
  if (count == 2) return fmt::format("`{}` or `{}`", names[0], names[1]);
  std::string out = "one of ";
  for (std::size_t i = 0; i < count; ++i) {
    if (i > 0) out += ", ";
    out += fmt::format("`{}`", names[i]);
  }
  return out;
}

ReadReason invalid_type(const json::value& given, std::string_view wanted) {
  return fmt::format("invalid type: {}, expected {}", ovik_kl::js::unexpected_value_text(given), wanted);
}

// The position is the index into `values`, so with `a`, `b`, `c` the name `c` gives 2. The match
// is exact, letter case included.
std::optional<std::size_t> enum_position(const EnumSpec& enumeration, std::string_view name) {
  const auto found = std::find(enumeration.values.begin(), enumeration.values.end(), name);
  if (found == enumeration.values.end()) return std::nullopt;
  return static_cast<std::size_t>(found - enumeration.values.begin());
}

// A variant may be written as "a" or as {"a":null}, and both give the same EnumIndex.
std::expected<FieldValue, ReadReason> read_enum_member(const EnumSpec& enumeration, const json::value& value) {
  auto unknown_variant = [&](std::string_view name) {
    return std::unexpected(
        fmt::format("unknown variant `{}`, expected {}", name, expected_names(enumeration.values)));
  };
  if (value.is_string()) {
    const std::string_view name = value.get_string();
    if (const auto position = enum_position(enumeration, name)) return FieldValue(EnumIndex{*position});
    return unknown_variant(name);
  }
  if (value.is_object()) {
    // The size is looked at first, then the key, and only then its value.
    const json::object& object = value.get_object();
    // This also refuses {}, which is what makes the dereference of begin() below valid.
    if (object.size() != 1) return std::unexpected(std::string("invalid value: map, expected map with a single key"));
    const auto& member = *object.begin();
    const auto position = enum_position(enumeration, member.key());
    if (!position) return unknown_variant(member.key());
    if (!member.value().is_null()) return std::unexpected(invalid_type(member.value(), "unit"));
    return FieldValue(EnumIndex{*position});
  }
  return std::unexpected(invalid_type(value, "string or map"));
}

/// The field's value, nothing for an optional field given as null, or the reason.
std::expected<std::optional<FieldValue>, ReadReason> read_field_value(const FieldSpec& field,
                                                                      const json::value& value) {
  // Success with an empty optional means "given as null", which the caller must tell apart from an
  // error. Null for a field that is not optional goes on to the switch and is refused as a wrong
  // type.
  if (field.optional && value.is_null()) return std::optional<FieldValue>();
  switch (field.type) {
    case FieldType::text:
      if (value.is_string()) return FieldValue(std::string(value.get_string()));
      return std::unexpected(invalid_type(value, "a string"));
    case FieldType::boolean:
      if (value.is_bool()) return FieldValue(value.get_bool());
      return std::unexpected(invalid_type(value, "a boolean"));
    case FieldType::u64:
      // Boost.JSON parses an integer as int64 if it fits and as uint64 only above that, so 5 takes
      // the second branch and 9223372036854775808 the first. A negative number is an invalid
      // value, while 5.0 is a double and so an invalid type.
      if (value.is_uint64()) return FieldValue(value.get_uint64());
      if (value.is_int64()) {
        if (value.get_int64() >= 0) return FieldValue(static_cast<std::uint64_t>(value.get_int64()));
        return std::unexpected(fmt::format("invalid value: {}, expected u64", ovik_kl::js::unexpected_value_text(value)));
      }
      return std::unexpected(invalid_type(value, "u64"));
    case FieldType::text_list: {
      if (!value.is_array()) return std::unexpected(invalid_type(value, "a sequence"));
      std::vector<std::string> texts;
      texts.reserve(value.get_array().size());
      for (const json::value& element : value.get_array()) {
        // One bad element refuses the whole list, and the reason describes that element, not the
        // array.
        if (!element.is_string()) return std::unexpected(invalid_type(element, "a string"));
        texts.emplace_back(element.get_string());
      }
      return FieldValue(std::move(texts));
    }
    // A field of this type must have its enumeration set, since it is dereferenced here.
    case FieldType::enumeration: return read_enum_member(*field.enumeration, value);
  }
  return std::unexpected(invalid_type(value, "a value"));
}

// `record` must point to the very type that `spec` describes, because `assign` writes through the
// untyped pointer.
std::expected<void, ReadReason> read_record(const RecordSpec& spec, const json::object& arguments, void* record) {
  std::vector<bool> given(spec.fields.size(), false);
  for (const auto& member : arguments) {
    const auto field = std::find_if(spec.fields.begin(), spec.fields.end(),
                                    [&](const FieldSpec& f) { return f.name == member.key(); });
    if (field == spec.fields.end()) {
      std::vector<std::string_view> names;
      names.reserve(spec.fields.size());
      for (const FieldSpec& f : spec.fields) names.push_back(f.name);
      return std::unexpected(fmt::format("unknown field `{}`, expected {}", std::string_view(member.key()),
                                         expected_names(names)));
    }
    auto value = read_field_value(*field, member.value());
    if (!value) return std::unexpected(std::move(value.error()));
    // A null optional member writes nothing and stays unmarked in `given`, so the loop below
    // treats it exactly like one that was left out.
    if (*value) {
      field->assign(record, std::move(**value));
      given[static_cast<std::size_t>(field - spec.fields.begin())] = true;
    }
  }
  // Missing fields are looked for in the order of the spec: if `a` and `b` are both required and
  // declared in that order, {} reports `a`.
  for (std::size_t i = 0; i < spec.fields.size(); ++i) {
    const FieldSpec& field = spec.fields[i];
    if (given[i]) continue;
    if (field.required()) return std::unexpected(fmt::format("missing field `{}`", field.name));
    // A left-out default takes its default: the only one is false.
    if (field.default_false) field.assign(record, FieldValue(false));
  }
  return {};
}

}  // namespace

std::expected<void, ToolError> read_tool_arguments_into(const RecordSpec& spec, const json::value* arguments,
                                                        void* record) {
  // Absent arguments take the same path as {}, so required fields are still reported as missing
  // and defaults are still filled in.
  static const json::object kNoArguments;
  std::expected<void, ReadReason> read;
  if (arguments == nullptr || arguments->is_null()) {
    read = read_record(spec, kNoArguments, record);
  } else if (const json::object* object = arguments->if_object()) {
    read = read_record(spec, *object, record);
  } else {
    // An array, a string, a number or a boolean ends here, before any field is looked at.
    read = std::unexpected(invalid_type(*arguments, fmt::format("struct {}", spec.name)));
  }
  if (read) return {};
  std::string message(kDeserializeFailurePrefix);
  message += read.error();
  return std::unexpected(ToolError{kJsonRpcInvalidParams, std::move(message), std::nullopt});
}

}  // namespace zelto::agent
