#pragma once
// Applying the markers and merges of an identity answer (and the markers of a claims
// answer) to the read's marker index. Nothing in an answer is trusted: a marker counts
// only when its quote is found in the mail it cites, an address or alias only when it
// stands inside a quote from that mail, and a merge only when both sides were offered as
// KNOWN and its quote is found. Every refused item leaves an abstention whose detail
// tells the owner why; every accepted marker is placed by `resolve_marker`. The changed
// markers are written at the end with `mint_identity_markers`; merges and suggestions
// are only queued on the index, for the index's owner to write after the stage.
//
// What must hold:
// - Only a failing row write stops the apply; the index keeps the changes made before
//   it, and a failed abstention write means no marker rows are written by the call.
// - The outcome does not depend on the order of the answer's items: markers and merges
//   are applied in a fixed order of their own text.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json.hpp>

#include "kl/core/text_map.hpp"
#include "kl/d2/identity/address_evidence.hpp"
#include "kl/d2/identity/header_markers.hpp"
#include "kl/d2/identity/marker_index.hpp"
#include "kl/d2/rows/grounding.hpp"
#include "kl/js/json_view.hpp"

namespace ovik_kl::core {
struct KlRuntime;
}

namespace ovik_kl::d2 {

namespace json = boost::json;

/// The UTF-16 length of the quote excerpt in a queued merge's rationale.
inline constexpr std::size_t kMergeExcerptUnits = 120;

/// One element of a marker's `handles` or `aliases`: its text and the quote it must
/// stand in.
struct MentionItem {
  std::string text;
  std::string quote;
  bool operator==(const MentionItem&) const = default;
};

/// A string is its trimmed text in the marker's quote; an object its trimmed `text` in
/// its own `quote` (the marker's when absent or null); an empty text or any other value
/// gives nothing.
std::optional<MentionItem> parse_mention_item(js::ValueView item, std::string_view marker_quote);

/// The object elements of `markers`, sorted stably by `marker_slug` of the trimmed label,
/// U+0000, then the entity kind's text (UTF-16 order; ties keep the answer's order).
std::vector<js::ObjectView> sorted_answer_markers(js::ArrayView markers);

/// The text's first n UTF-16 code units (a pair cut in two ends in U+FFFD).
std::string utf16_slice_text(std::string_view text, std::size_t n);

/// Checks, resolves and applies every marker of the answer, then every merge of it,
/// adds each slug an answer marker lands on to `named`, and writes the changed markers.
/// Quotes are grounded in `source_texts`, which keeps each cited text's normal form for
/// the answer's later quotes.
/// `known` is the set of slugs the batch's prompt offered as KNOWN; `intent_id` is the
/// stage call's, under which every abstention is written. `owner_handles` holds the
/// canonical forms of every prospect handle: a model merge (a `same_as` or an answer
/// merge with evidence "handle") in which either marker holds one of them is queued as
/// a suggestion with the same keep, fold and evidence "handle", never as a merge.
/// Returns the first write error.
MarkerStep apply_markers_and_merges(core::KlRuntime& runtime, MarkerIndex& index, std::string_view worker_provider,
                                    const IdentityAddressEvidence& evidence, GroundingTexts& source_texts,
                                    std::string_view intent_id, const core::OrderedTextSet& known,
                                    const core::OrderedTextSet& owner_handles, const json::object& answer,
                                    core::OrderedTextSet& named);

}  // namespace ovik_kl::d2
