#pragma once
// Search over the served view: the query as a case-folded substring of a fixed set of
// fields of the served records, one hit per matching field with a short snippet of the
// field's own text. The whole view is walked on every call, so `total` counts every
// match; the limit only cuts the list that is handed back.

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "kl/d2/served/served_view.hpp"

namespace ovik_kl::d2 {

struct SearchHit {
  /// "article", "meeting", "note", "prospect", "artifact", "identity", "record",
  /// "project" or "claim".
  std::string kind;
  /// The record the hit belongs to.
  std::string id;
  /// The field's name; list elements carry their index ("facts[2].text").
  std::string field;
  std::string snippet;
  bool operator==(const SearchHit&) const = default;
};

struct SearchResult {
  /// The query as given.
  std::string query;
  /// At most the limit, in the order the fields are searched.
  std::vector<SearchHit> hits;
  /// Every hit found, before the limit.
  std::uint64_t total = 0;
  bool operator==(const SearchResult&) const = default;
};

/// Units of the field's own text kept on each side of the match in a snippet.
inline constexpr std::size_t kSnippetContext = 40;

/// The raw mail text of the view's n-th artifact (prospect by prospect, in their order),
/// for a view whose artifact entries left their texts out; a text that has to be made is
/// made in `scratch`.
using ArtifactRawText = std::function<std::string_view(std::size_t artifact, std::string& scratch)>;

/// Never fails: a query that matches nothing gives no hits and a total of 0. An empty
/// query matches every non-empty field at its start. With `raw_text` each artifact's
/// text is read through it instead of from its entry.
SearchResult search_served_projection(const ServedView& view, std::string_view query, std::uint64_t limit,
                                      const ArtifactRawText& raw_text = {});

}  // namespace ovik_kl::d2
