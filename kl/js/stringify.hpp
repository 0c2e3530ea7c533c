#pragma once
// JSON.stringify (no replacer, no indentation), byte for byte: array-index keys first
// in numeric order, ECMAScript number text, and only the escapes ECMAScript writes.
// Every ledger line and every row hash is built from this text.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "kl/js/json.hpp"

namespace ovik_kl::js {

/// Appends the JSON text of a value.
void js_stringify_value(std::string& out, const json::value& value);

/// Appends the JSON text of an object (ECMAScript own-property order).
void js_stringify_object(std::string& out, const json::object& object);

/// Appends the quoted and escaped text.
void js_quote_string(std::string& out, std::string_view text);

/// Whether `text`, which `parse_json_object` read as `object`, is exactly the text that
/// `js_stringify_object` writes for `object`: no white space, only the escapes and number
/// texts stringify writes, and no key given twice. Found from the text alone, without
/// writing it; an object with an array-index key (written first by stringify) always
/// answers false, so false means only that the text must be written to compare.
bool is_stringify_text(std::string_view text, const json::object& object);

/// Whether a number text that JSON reads is the text stringify writes for the number it
/// reads as. Reading follows `parse_json`: an integer text in 64 bits is an integer,
/// anything else a double; stringify writes integers below 2^53 in magnitude as their
/// digits and every other number as its ECMAScript text.
bool is_stringify_number(std::string_view number);

/// The members of the object and of every object within it, at any depth.
std::size_t members_within(const json::object& object);

/// The JSON text of a value as a new string.
std::string js_stringify(const json::value& value);

/// The numeric value of a key that is an ECMAScript array index (0 .. 2^32-2, no
/// leading zero, digits only), or nothing.
std::optional<std::uint32_t> array_index_of_key(std::string_view key);

}  // namespace ovik_kl::js
