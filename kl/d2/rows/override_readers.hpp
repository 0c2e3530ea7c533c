#pragma once
// Readers of what the owner authored and of the refine cycle's inputs: the current
// authored override of an article, the claim an intent on a refine conflict touches, and
// the marker table, relatedness links and overridden targets that the refine cycle
// reads. All read the row index and write nothing.

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kl/core/fsl/index.hpp"
#include "kl/core/text_map.hpp"

namespace ovik_kl::d2 {

namespace json = boost::json;

/// The "value" text of the newest row under the article's prose override key (or its
/// claim override key when `claim` is set), when that row is an "authored-override" and
/// its value is a text; nothing otherwise. Only the newest row counts.
std::optional<std::string> authored_override_value(const core::fsl::FslIndex& index, std::string_view target,
                                                   bool claim);

/// The target the guard of the two conflict intents names: the `authored_claim_key` of
/// the refine-conflict row that the payload's `conflict_ref` names, when that row is the
/// newest under the key and the text is not empty; otherwise the `conflict_ref` text
/// itself ("" when absent or null).
std::string conflict_claim_key(const core::fsl::FslIndex& index, const json::object& payload);

/// One marker as the refine cycle sees it.
struct RefineMarker {
  std::string slug;
  std::vector<std::string> article_refs;
  /// The texts of `cited_source.quote` and `cited_source.source_file`; "" when
  /// `cited_source` is no object.
  std::string quote;
  std::string source_file;

  bool operator==(const RefineMarker&) const = default;
};

/// One entry per row whose `slug` text is not empty (absent and null read as ""), in
/// row order; `article_refs` is empty unless the field is an array.
std::vector<RefineMarker> marker_refine_entries(std::span<const core::fsl::SharedRow> rows);

/// The entries of every marker row (older versions of a key included), stably sorted by
/// slug in root collation order.
std::vector<RefineMarker> refine_markers(const core::fsl::FslIndex& index);

/// "<from>~<to>" for every relatedness row whose two marker keys, each without its first
/// "d2:marker:", are both non-empty; first-seen order, no duplicates.
core::OrderedTextSet refine_relatedness_links(const core::fsl::FslIndex& index);

/// The override keys that still point at an existing article: the article's prose key
/// for an "article" override, the row's own key for a "claim" override, each listed
/// once when rows stand under it, in UTF-16 order.
std::vector<std::string> refine_overridden_targets(const core::fsl::FslIndex& index);

}  // namespace ovik_kl::d2
