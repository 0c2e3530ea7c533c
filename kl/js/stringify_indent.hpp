#pragma once
// JSON.stringify(value, null, indent): the same text as `js_stringify` (array-index keys
// first, ECMAScript number text and escapes), laid out with each member or element of a
// non-empty container on its own line, `indent` spaces per level and ": " after a key;
// an empty container stays "{}" or "[]".

#include <cstddef>
#include <string>

#include "kl/js/json_view.hpp"

namespace ovik_kl::js {

/// Appends the indented JSON text of a value (no line feed after it).
void js_stringify_indented(std::string& out, ValueView value, std::size_t indent);

/// The same text as a new string.
std::string js_stringify_indented(ValueView value, std::size_t indent);

}  // namespace ovik_kl::js
