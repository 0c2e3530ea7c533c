#include "kl/d2/rows/reader_filters.hpp"

#include "kl/js/text.hpp"

namespace ovik_kl::d2 {

std::string collect_list(std::string_view text) {
  std::string word = js::first_js_word(js::js_trim(text));
  return word.empty() ? std::string(text) : word;
}

std::vector<std::string> alias_labels(const json::array& aliases) {
  std::vector<std::string> labels;
  labels.reserve(aliases.size());
  for (const json::value& alias : aliases) {
    labels.push_back(alias.is_object() ? core::fsl::row_field_text(alias.get_object(), "label") : std::string());
  }
  return labels;
}

std::vector<json::object> rows_with_keys_outside(const std::vector<json::object>& rows, const TextSet& keys) {
  std::vector<json::object> kept;
  for (const json::object& row : rows) {
    if (!keys.contains(core::fsl::row_field_text(row, "_key"))) kept.push_back(row);
  }
  return kept;
}

std::vector<core::fsl::SharedRow> rows_citing_outside(const std::vector<core::fsl::SharedRow>& rows,
                                                      const TextSet& refs) {
  if (refs.empty()) return rows;
  std::vector<core::fsl::SharedRow> kept;
  for (const core::fsl::SharedRow& row : rows) {
    if (!refs.contains(core::fsl::row_field_text(*row, "cited_ref"))) kept.push_back(row);
  }
  return kept;
}

namespace {

core::OrderedTextSet field_text_set(std::span<const core::fsl::SharedRow> rows, std::string_view field) {
  core::OrderedTextSet texts;
  for (const core::fsl::SharedRow& row : rows) texts.insert(core::fsl::row_field_text(*row, field));
  return texts;
}

}  // namespace

core::OrderedTextSet row_slug_set(std::span<const core::fsl::SharedRow> rows) { return field_text_set(rows, "slug"); }

core::OrderedTextSet conflict_ref_set(std::span<const core::fsl::SharedRow> rows) {
  return field_text_set(rows, "conflict_ref");
}

}  // namespace ovik_kl::d2
