#pragma once
// How the d2 modules read row fields: each reading turns whatever a field holds, or its
// absence, into a value of one type, exactly as the ECMAScript expressions of the same
// data model do, so an older or hand-written row yields the same view. The text and
// truthy-text readings are `row_field_text` and `row_field_truthy_text` (row.hpp).

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kl/core/fsl/row.hpp"
#include "kl/core/text_map.hpp"

namespace ovik_kl::core::fsl {

/// ToString of each element when the field is an array; empty for anything else.
std::vector<std::string> row_field_texts(RowView row, std::string_view field);
/// A copy of the array's elements; empty when the field is no array.
json::array row_field_array(RowView row, std::string_view field);
/// A copy of the object, key order kept; nothing when the field is no object.
std::optional<json::object> row_field_object(RowView row, std::string_view field);
/// The field's text when it is a JSON string; nothing for any other value or none.
std::optional<std::string_view> row_field_string(RowView row, std::string_view field);
/// How an act's payload text is read: `row_field_text` (absent and null as "", any other
/// value by ToString), then ECMAScript trim. A `json::object` payload is read through
/// its view, so one reader serves both.
std::string row_field_trimmed_text(RowView row, std::string_view field);
/// The same reading of a value already looked up (none and null as "").
std::string trimmed_value_text(js::ValueView value);
/// The field's text trimmed (ECMAScript trim) when it is a JSON string; nothing for any
/// other value or none, which is never coerced (`.value_or("")` reads it as empty).
std::optional<std::string> row_field_trimmed_string(RowView row, std::string_view field);
/// A copy of `row_field_string`.
std::optional<std::string> row_field_string_copy(RowView row, std::string_view field);
/// True only for JSON true.
bool row_field_is_true(RowView row, std::string_view field);
/// ToNumber of the value; `absent` when the field is missing.
double row_field_number(RowView row, std::string_view field, double absent);
/// The value when it is a JSON number; nothing otherwise (a numeric string included).
std::optional<double> row_field_optional_number(RowView row, std::string_view field);

/// The rows whose `retracted` is not JSON true, order kept.
std::vector<SharedRow> drop_retracted_rows(std::vector<SharedRow> rows);
/// ToString of each value, trimmed; empty results left out.
std::vector<std::string> trimmed_nonempty_texts(js::ArrayView values);
/// Each text trimmed, empty results left out, order kept.
void trim_drop_empty(std::vector<std::string>& texts);

/// Objects by the text of their `slug` (insertion-ordered; a later object with the same
/// slug replaces the value where the slug first stood).
using ObjectsBySlug = OrderedTextMap<json::object>;
ObjectsBySlug objects_by_slug(const std::vector<json::object>& objects);

/// One view per row, in the rows' order.
template <class View, class Read>
std::vector<View> map_rows(std::span<const SharedRow> rows, Read read) {
  std::vector<View> views;
  views.reserve(rows.size());
  for (const SharedRow& row : rows) views.push_back(read(*row));
  return views;
}

}  // namespace ovik_kl::core::fsl
