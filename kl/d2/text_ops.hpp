#pragma once
// Small text operations and row predicates shared by several d2 modules: hex digests,
// ECMAScript white-space handling, the detail of a failed worker call, and the tests by
// which read views filter their rows and links. Keys and details are built from these,
// so each rule must come out identical on every run.

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json.hpp>

#include "kl/core/dispatcher.hpp"
#include "kl/core/fsl/row.hpp"
#include "kl/d2/claim_project_links.hpp"
#include "kl/core/text_map.hpp"
#include "kl/d2/supersession.hpp"

namespace ovik_kl::ai {
struct AiError;
}

namespace ovik_kl::d2 {

/// Each byte as two lower-case hex digits, in order.
std::string hex_lower(std::span<const unsigned char> bytes);
std::string hex_lower(std::string_view bytes);

/// The ECMAScript trim of the text, as a new text.
std::string trimmed_text(std::string_view text);

/// Trimmed, every inner run of ECMAScript white space one U+0020 (U+0085 is no white
/// space; U+FEFF is).
std::string collapse_js_whitespace(std::string_view text);

/// "re-projection worker threw: " + the first 120 UTF-16 units of the error's display
/// text (a split pair becomes U+FFFD).
std::string worker_threw_detail(const ai::AiError& error);

/// null without an agent, else {"name", "version"}.
boost::json::value agent_info_json(const std::optional<core::AgentInfo>& agent);

/// The text of the row's `_key` is not superseded.
bool key_not_superseded(const SupersessionMap& superseded, const core::fsl::Row& row);

/// The set is empty, or the text of the row's `cited_ref` is not in it. Works with any
/// text set offering `empty()` and `contains(string_view)`.
template <class TextSetLike>
bool cited_ref_not_in(const TextSetLike& refs, const core::fsl::Row& row) {
  return refs.empty() || !refs.contains(core::fsl::row_field_text(row, "cited_ref"));
}

/// The claim has a link whose evidence kind is none of "pair", "term", "thread" to a
/// project in the set.
bool has_strong_project_link(const core::OrderedTextMap<std::vector<ClaimProjectLink>>& links_by_claim,
                             const core::OrderedTextSet& project_slugs, std::string_view claim_key);

/// The row `pick_envelope` chooses among the rows (one artifact's envelope rows, oldest
/// first), or nothing.
std::optional<core::fsl::SharedRow> envelope_of_rows(std::vector<core::fsl::SharedRow> rows);

}  // namespace ovik_kl::d2
