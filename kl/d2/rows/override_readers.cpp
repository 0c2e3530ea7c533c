/*
 * Reads overrides, conflicts, markers and their links out of the ledger index without changing it.
 * Lookups by key trust only the newest row under that key, whereas the lists scan the rows of one
 * schema and skip those lacking a needed field. The lists are then sorted or gathered in a set, so
 * callers get a defined order.
 */
#include "kl/d2/rows/override_readers.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "kl/core/fsl/field_readings.hpp"
#include "kl/d2/rows/source_texts.hpp"
#include "kl/js/collate.hpp"
#include "kl/js/text.hpp"
#include "kl/js/utf16.hpp"

namespace ovik_kl::d2 {
namespace {

namespace fsl = core::fsl;

constexpr std::string_view kMarkerKeyPrefix = "d2:marker:";

// The text of a marker key field without its first "d2:marker:", wherever it stands.
std::string without_first_marker_prefix(fsl::RowView row, std::string_view field) {
  // Only one prefix goes: "d2:marker:a" gives "a", "d2:marker:d2:marker:a" gives "d2:marker:a",
  // and a text without the prefix comes back whole.
  std::string text = fsl::row_field_text(row, field);
  if (std::size_t at = text.find(kMarkerKeyPrefix); at != std::string::npos) text.erase(at, kMarkerKeyPrefix.size());
  return text;
}

bool has_rows(const fsl::FslIndex& index, std::string_view key) { return !index.rows_for_key(key).empty(); }

}  // namespace

// Only the newest row under the key counts. If it has another schema or a value that is not a
// string, the answer is none, even when an older row held a usable override. An empty string is a
// value and is returned as such.
std::optional<std::string> authored_override_value(const fsl::FslIndex& index, std::string_view target,
                                                   bool claim) {
  std::string key = authored_override_key(target, claim ? kClaimOverrideField : kArticleOverrideField);
  fsl::SharedRow newest = fsl::latest_row_by_key(index, key);
  if (!newest || fsl::row_schema(*newest) != "authored-override") return std::nullopt;
  js::ValueView value = newest->if_contains("value");
  if (value == nullptr || !value->is_string()) return std::nullopt;
  return std::string(value->get_string());
}

// Follows the payload's `conflict_ref` to the claim it is about. When the newest row there is
// missing, is no refine-conflict or names no claim, the reference itself is the answer, so a
// payload that cites a claim key directly works too.
std::string conflict_claim_key(const fsl::FslIndex& index, const json::object& payload) {
  std::string conflict = fsl::row_field_text(payload, "conflict_ref");
  if (fsl::SharedRow newest = fsl::latest_row_by_key(index, conflict);
      newest && fsl::row_schema(*newest) == "refine-conflict") {
    std::string claim_key = fsl::row_field_text(*newest, "authored_claim_key");
    if (!claim_key.empty()) return claim_key;
  }
  return conflict;
}

std::vector<RefineMarker> marker_refine_entries(std::span<const fsl::SharedRow> rows) {
  std::vector<RefineMarker> markers;
  for (const fsl::SharedRow& row : rows) {
    RefineMarker marker;
    marker.slug = fsl::row_field_text(*row, "slug");
    // A marker without a slug is dropped, but one without a `cited_source` object is kept, with
    // `quote` and `source_file` left at their defaults.
    if (marker.slug.empty()) continue;
    marker.article_refs = fsl::row_field_texts(*row, "article_refs");
    if (js::ValueView cited = row->if_contains("cited_source"); cited != nullptr && cited->is_object()) {
      marker.quote = fsl::row_field_text(cited->get_object(), "quote");
      marker.source_file = fsl::row_field_text(cited->get_object(), "source_file");
    }
    markers.push_back(std::move(marker));
  }
  return markers;
}

std::vector<RefineMarker> refine_markers(const fsl::FslIndex& index) {
  std::vector<RefineMarker> markers = marker_refine_entries(fsl::rows_of_schema(index, "marker"));
  // The sort is stable, so markers whose slugs compare equal stay in the order the index gave
  // them.
  std::stable_sort(markers.begin(), markers.end(), [](const RefineMarker& a, const RefineMarker& b) {
    return js::root_collator_compare(a.slug, b.slug) < 0;
  });
  return markers;
}

core::OrderedTextSet refine_relatedness_links(const fsl::FslIndex& index) {
  core::OrderedTextSet links;
  for (const fsl::SharedRow& row : fsl::rows_of_schema(index, "relatedness")) {
    std::string from = without_first_marker_prefix(*row, "from_marker");
    std::string to = without_first_marker_prefix(*row, "to_marker");
    // A link has a direction: from "d2:marker:a" to "d2:marker:b" is stored as "a~b", and the
    // reverse row adds "b~a" as a separate entry. Repeated rows collapse in the set.
    if (!from.empty() && !to.empty()) links.insert(fmt::format("{}~{}", from, to));
  }
  return links;
}

// Answers override row keys, not article names. A row counts only if its field is one of the two
// override fields and its target article has rows.
std::vector<std::string> refine_overridden_targets(const fsl::FslIndex& index) {
  core::OrderedTextSet keys;
  for (const fsl::SharedRow& row : fsl::rows_of_schema(index, "authored-override")) {
    std::string field = fsl::row_field_text(*row, "field");
    if (field != kClaimOverrideField && field != kArticleOverrideField) continue;
    js::ValueView target_value = row->if_contains("target_article");
    if (target_value == nullptr || target_value->is_null()) continue;
    // A target that is not a string is read as ECMAScript text, so the number 7 looks up
    // "d2:article:7".
    std::string target = js::js_to_string(*target_value);
    if (!has_rows(index, fmt::format("d2:article:{}", target))) continue;
    // An article override's key is rebuilt from its target, so several rows for one article yield
    // one entry; a claim override keeps the key of its own row.
    std::string key = field == kArticleOverrideField ? authored_override_key(target, kArticleOverrideField)
                                                     : std::string(fsl::row_key(*row));
    // The rebuilt key may differ from the key of the row in hand, so it has to be looked up before
    // it is listed.
    if (!key.empty() && has_rows(index, key)) keys.insert(key);
  }
  std::vector<std::string> sorted = keys.texts();
  std::stable_sort(sorted.begin(), sorted.end(),
                   [](const std::string& a, const std::string& b) { return js::js_less(a, b); });
  return sorted;
}

}  // namespace ovik_kl::d2
