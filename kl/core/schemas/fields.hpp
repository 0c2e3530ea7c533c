#pragma once
// The field kinds that a schema descriptor may name, and the row checks built on them:
// the value check of a row against its schema's descriptors, and whether a field is set.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "kl/core/schemas/definitions.hpp"
#include "kl/js/json.hpp"

namespace ovik_kl::core::schemas {

/// The kind a field descriptor declares, in this order.
enum class FieldKind : std::uint8_t { string, integer, number, boolean, object, array, iso8601, enumeration };

/// "string", "integer", "number", "boolean", "object", "array", "iso8601", "enum".
std::string_view field_kind_name(FieldKind kind);

/// Exact, case-sensitive match of the kind names; anything else answers nothing.
std::optional<FieldKind> parse_field_kind(std::string_view name);

/// The kind named by a descriptor's "kind" member, or nothing when the member is
/// missing, not a string or names no kind.
std::optional<FieldKind> descriptor_kind(const json::object& descriptor);

/// The descriptor's "name" member, or the empty name when it is missing or not a string.
std::string_view descriptor_name(const json::object& descriptor);

/// Checks the row against the definition's descriptors in order and answers the first
/// failure: "missing required field '<name>' for <type>/<version>" for a required field
/// that is absent or null, or "field '<name>' for <type>/<version>: <check>" for a
/// present value of the wrong kind. Fields no descriptor names are never looked at.
std::optional<std::string> validate_field_value(const SchemaDefinition& definition,
                                                const json::object& row);

/// False when the value is absent (null pointer) or null; else true unless it is "".
bool field_is_set(const json::value* value);

/// `field_is_set` of the row's member under `field`.
bool field_is_set(const json::object& row, std::string_view field);

}  // namespace ovik_kl::core::schemas
