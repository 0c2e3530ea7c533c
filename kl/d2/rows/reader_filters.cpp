/*
 * Narrows lists of rows and terms, mostly by comparing the text of one field with a set to leave
 * out. Fields are read through `row_field_text`, so a row without the field counts as "" and is
 * dropped only when the set holds "". The functions keep no state, and lists of shared rows copy
 * the handles, not the rows.
 */
#include "kl/d2/rows/reader_filters.hpp"

#include <algorithm>

#include "kl/core/fsl/field_readings.hpp"
#include "kl/d2/text/term_normaliser.hpp"
#include "kl/js/text.hpp"

namespace ovik_kl::d2 {

std::string collect_list(std::string_view text) {
  // " a b" gives "a"; a text of blanks alone has no first word and comes back untrimmed.
  std::string word = js::first_js_word(js::js_trim(text));
  return word.empty() ? std::string(text) : word;
}

std::vector<std::string> alias_labels(js::ArrayView aliases) {
  std::vector<std::string> labels;
  labels.reserve(aliases.size());
  // An alias that is no object still adds "", so label i always belongs to alias i.
  for (js::ValueView alias : aliases) {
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

std::optional<std::string> first_usable_term(std::span<const std::string> terms,
                                             std::span<const std::string> excluded,
                                             const std::function<bool(std::string_view)>& accepts) {
  // Entries of `excluded` are compared as they stand, so callers pass them lower-cased or
  // normalised: an entry "Acme" would not match the lower form "acme".
  auto struck = [&](const std::string& form) { return std::ranges::find(excluded, form) != excluded.end(); };
  for (const std::string& term : terms) {
    const std::string lower = js::js_to_lower_case(term);
    if (lower.empty() || struck(lower) || struck(normalize_words(term))) continue;
    // The term goes out in its own spelling; the lower-case form serves only the tests.
    if (accepts(term)) return term;
  }
  return std::nullopt;
}

core::fsl::SharedRow first_live_unit(std::span<const core::fsl::SharedRow> rows, const TextSet& taken,
                                     const std::function<bool(core::fsl::RowView)>& accepts) {
  for (const core::fsl::SharedRow& row : rows) {
    if (core::fsl::row_field_is_true(*row, "retired")) continue;
    if (taken.contains(core::fsl::row_field_text(*row, "unit_ref"))) continue;
    // `accepts` comes last, so it sees only rows that are neither retired nor taken.
    if (accepts(*row)) return row;
  }
  return nullptr;
}

}  // namespace ovik_kl::d2
