#pragma once
// The JSON value model of the knowledge layer and its reader.
//
// Values are Boost.JSON values: objects keep insertion order, and a number is one of
// three kinds (non-negative integer, negative integer, double). The reader keeps the
// key order of the text, turns number text into doubles with correct rounding, holds
// every non-negative integer in the unsigned kind, and accepts deep nesting.
// Never write row text with boost::json::serialize: see stringify.hpp.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/string.hpp>
#include <boost/json/value.hpp>

#include "kl/js/json_view.hpp"

namespace ovik_kl::js {

namespace json = boost::json;

/// The three number kinds of the value model. A Boost int64 holding a value >= 0
/// (as built in code with `json::value(1)`) counts as the non-negative kind.
enum class NumberKind { non_negative, negative, floating };

/// Nesting that the reader accepts at least; deeper text is refused.
inline constexpr std::size_t kMaxJsonDepth = 4096;

/// Parses one JSON text. The error is the reader's description of the fault. The
/// values are built with `storage` (the default heap when none is given).
std::expected<json::value, std::string> parse_json(std::string_view text, std::size_t max_depth = kMaxJsonDepth,
                                                   json::storage_ptr storage = {});

/// Parses one JSON text that must be an object.
/// How an error text names the kind of a value: "null", "a boolean", "a number", "a
/// string", "an array" or "an object".
std::string_view json_kind_phrase(const json::value& value);

std::expected<json::object, std::string> parse_json_object(std::string_view text,
                                                           std::size_t max_depth = kMaxJsonDepth,
                                                           json::storage_ptr storage = {});

/// The object read from `text` when `text` is exactly the text that stringify writes for
/// it (see `is_stringify_text`), which is how every ledger line is written; read in one
/// pass, with the values `parse_json_object` gives. Nothing for any other text, good
/// JSON or not: `parse_json_object` reads or refuses it.
std::optional<json::object> parse_stringify_text_object(std::string_view text, std::size_t max_depth = kMaxJsonDepth,
                                                        json::storage_ptr storage = {});

/// `parse_stringify_text_object` straight into the packed form, built in `allocator`
/// (see json_view.hpp); nothing for any other text (what it took from the allocator for
/// such a text is then left unused).
const PackedValue* pack_stringify_text_object(std::string_view text, PackedAllocator& allocator,
                                              std::size_t max_depth = kMaxJsonDepth);

/// The kind of a number value; the value must be a number.
NumberKind number_kind(ValueView number);

/// The number as a double (integers of magnitude 2^53 or more go to the nearest double,
/// ties to even). The value must be a number.
double number_as_double(ValueView number);

/// A non-negative integer value (either integer kind, >= 0), or nothing.
std::optional<std::uint64_t> as_non_negative_integer(ValueView value);

/// Removes a member and keeps the order of the rest (json::object::erase does not).
void stable_erase(json::object& object, std::string_view key);

/// The texts as a JSON array of strings, in order.
json::array text_array(std::span<const std::string> texts);

}  // namespace ovik_kl::js
