#pragma once
// Small selections that several d2 readers share: each is one pass that keeps its
// input's order and copies what it keeps.

#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include "kl/core/fsl/row.hpp"
#include "kl/core/text_map.hpp"
#include "kl/d2/text/word_tokens.hpp"

namespace ovik_kl::d2 {

namespace json = boost::json;

/// A set of texts that can be asked with any string view.
using TextSet = std::unordered_set<std::string, core::TextHash, std::equal_to<>>;

/// The text's first word (trimmed, up to its first white space); the text unchanged
/// when that word is empty.
std::string collect_list(std::string_view text);

/// One text per alias element: its `label` when the element is an object with a
/// non-null label, else "".
std::vector<std::string> alias_labels(js::ArrayView aliases);

/// Copies of the objects whose `_key` text is not in the set.
std::vector<json::object> rows_with_keys_outside(const std::vector<json::object>& rows, const TextSet& keys);

/// The rows whose `cited_ref` text is not in the set; every row when the set is empty.
std::vector<core::fsl::SharedRow> rows_citing_outside(const std::vector<core::fsl::SharedRow>& rows,
                                                      const TextSet& refs);

/// The `slug` of each row as text ("" for a row without one), each once, in row order.
core::OrderedTextSet row_slug_set(std::span<const core::fsl::SharedRow> rows);

/// The `conflict_ref` of each row as text ("" for a row without one), each once, in row
/// order.
core::OrderedTextSet conflict_ref_set(std::span<const core::fsl::SharedRow> rows);

/// The first term whose `normalize_words` form and whose lower-case form are none of the
/// excluded terms, whose lower-case form is not empty, and that `accepts` takes; none
/// when no term is left. A term the owner struck in either form is never searched for.
std::optional<std::string> first_usable_term(std::span<const std::string> terms,
                                             std::span<const std::string> excluded,
                                             const std::function<bool(std::string_view)>& accepts);

/// The first row that is not retired, whose `unit_ref` text is not in `taken`, and that
/// `accepts` takes; null when there is none.
core::fsl::SharedRow first_live_unit(std::span<const core::fsl::SharedRow> rows, const TextSet& taken,
                                     const std::function<bool(core::fsl::RowView)>& accepts);

/// The text each entry is filed under (a slug, a name, a key), copied, in entry order;
/// for the entries of an `OrderedTextMap` or any list of (text, value) pairs.
template <class Value>
std::vector<std::string> first_texts(const std::vector<std::pair<std::string, Value>>& entries) {
  std::vector<std::string> texts;
  texts.reserve(entries.size());
  for (const auto& entry : entries) texts.push_back(entry.first);
  return texts;
}

/// The identity records, keyed by merged slug, whose `entity_kind` is exactly "person",
/// in their order (copies: the caller owns the result).
template <class Record>
core::OrderedTextMap<Record> person_records(const core::OrderedTextMap<Record>& records) {
  core::OrderedTextMap<Record> people;
  for (const auto& [slug, record] : records.entries()) {
    if (record.entity_kind == "person") people.put(slug, record);
  }
  return people;
}

/// The set is empty, or the text of the row's `cited_ref` is not in it. Works with any
/// text set offering `empty()` and `contains(string_view)`.
template <class TextSetLike>
bool cited_ref_not_in(const TextSetLike& refs, core::fsl::RowView row) {
  return refs.empty() || !refs.contains(core::fsl::row_field_text(row, "cited_ref"));
}

}  // namespace ovik_kl::d2
