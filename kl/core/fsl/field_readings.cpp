/*
 * Looks a field up, checks its kind and converts it, where a null pointer from the lookup means
 * the field is missing. Strict readings answer nothing or an empty value for a wrong kind, while
 * the trimmed-text and number readings coerce it. The later helpers apply the same readings to
 * whole lists of rows, texts and objects.
 */
#include "kl/core/fsl/field_readings.hpp"

#include "kl/js/number.hpp"
#include "kl/js/text.hpp"

namespace ovik_kl::core::fsl {

std::vector<std::string> row_field_texts(RowView row, std::string_view field) {
  js::ValueView value = row.if_contains(field);
  if (value == nullptr || !value->is_array()) return {};
  return js::js_to_strings(value->get_array());
}

json::array row_field_array(RowView row, std::string_view field) {
  js::ValueView value = row.if_contains(field);
  if (value == nullptr || !value->is_array()) return {};
  return value->get_array().to_json();
}

std::optional<json::object> row_field_object(RowView row, std::string_view field) {
  js::ValueView value = row.if_contains(field);
  if (value == nullptr || !value->is_object()) return std::nullopt;
  return value->get_object().to_json();
}

std::optional<std::string_view> row_field_string(RowView row, std::string_view field) {
  js::ValueView value = row.if_contains(field);
  if (value == nullptr || !value->is_string()) return std::nullopt;
  return std::string_view(value->get_string());
}

std::string row_field_trimmed_text(RowView row, std::string_view field) {
  return trimmed_value_text(row.if_contains(field));
}

std::string trimmed_value_text(js::ValueView value) {
  // Null has to be caught before `js_to_string`, since ECMAScript's ToString would turn it into
  // the text "null".
  if (value == nullptr || value->is_null()) return {};
  if (value->is_string()) return std::string(js::js_trim(value->get_string()));
  return std::string(js::js_trim(js::js_to_string(*value)));
}

std::optional<std::string> row_field_trimmed_string(RowView row, std::string_view field) {
  std::optional<std::string_view> text = row_field_string(row, field);
  if (!text) return std::nullopt;
  return std::string(js::js_trim(*text));
}

std::optional<std::string> row_field_string_copy(RowView row, std::string_view field) {
  std::optional<std::string_view> text = row_field_string(row, field);
  if (!text) return std::nullopt;
  return std::string(*text);
}

bool row_field_is_true(RowView row, std::string_view field) {
  js::ValueView value = row.if_contains(field);
  return value != nullptr && value->is_bool() && value->get_bool();
}

double row_field_number(RowView row, std::string_view field, double absent) {
  js::ValueView value = row.if_contains(field);
  if (value == nullptr) return absent;
  // A field that is present but null is converted as well: ToNumber gives 0 for it, not `absent`.
  return js::js_to_number(value);
}

std::optional<double> row_field_optional_number(RowView row, std::string_view field) {
  js::ValueView value = row.if_contains(field);
  if (value == nullptr || !value->is_number()) return std::nullopt;
  return js::number_as_double(*value);
}

std::vector<SharedRow> drop_retracted_rows(std::vector<SharedRow> rows) {
  std::erase_if(rows, [](const SharedRow& row) { return row_field_is_true(*row, "retracted"); });
  return rows;
}

std::vector<std::string> trimmed_nonempty_texts(js::ArrayView values) {
  std::vector<std::string> texts;
  for (js::ValueView value : values) {
    std::string text = js::js_to_string(value);
    // `trimmed` only views `text`, so it must be copied into the list before the next pass.
    std::string_view trimmed = js::js_trim(text);
    if (!trimmed.empty()) texts.emplace_back(trimmed);
  }
  return texts;
}

void trim_drop_empty(std::vector<std::string>& texts) {
  // `kept` is the next slot to write and never passes the text being read, so the list is
  // compacted in place: " a ", " ", "b" puts "a" in slot 0, skips the blank, puts "b" in slot 1
  // and is cut to 2.
  std::size_t kept = 0;
  for (std::string& text : texts) {
    std::string_view trimmed = js::js_trim(text);
    if (trimmed.empty()) continue;
    // The copy is needed because `trimmed` may view the very string about to be assigned.
    std::string copy(trimmed);
    texts[kept++] = std::move(copy);
  }
  texts.resize(kept);
}

ObjectsBySlug objects_by_slug(const std::vector<json::object>& objects) {
  ObjectsBySlug map;
  // Objects without a `slug` share the key "", so the last of them is the one kept.
  for (const json::object& object : objects) map.put(row_field_text(object, "slug"), object);
  return map;
}

}  // namespace ovik_kl::core::fsl
