#pragma once
// ECMAScript number text and number coercion (Number::toString, StringToNumber,
// ToNumber) over the JSON value model.

#include <string>
#include <string_view>

#include "kl/js/json.hpp"

namespace ovik_kl::js {

/// Number::toString(10): shortest round-trip digits, exponent form outside 1e-7..1e21,
/// "NaN", "Infinity", "-Infinity"; -0 is "0".
std::string js_number_to_string(double value);

/// Appends the same text to `out` without any other allocation.
void append_js_number(std::string& out, double value);

/// StringToNumber: trimmed decimal literal, 0x/0o/0b integers, Infinity; NaN otherwise.
double js_string_to_number(std::string_view text);

/// ToNumber of a JSON value; `value` null means the field is absent (NaN).
double js_to_number(ValueView value);

/// The JSON value JSON.stringify would give for the number: null for NaN and the
/// infinities, an integer kind for whole numbers of magnitude <= 2^53-1, else a double.
json::value js_number_to_json(double value);

}  // namespace ovik_kl::js
