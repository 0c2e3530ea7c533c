#pragma once
// Row keys and small field readers that several d2 modules share, so that every module
// builds the same key and reads the same field the same way. None writes to the ledger
// or changes its arguments.

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/json.hpp>

#include "kl/core/fsl/row.hpp"
#include "kl/core/text_map.hpp"
#include "kl/d2/projects/term_verdicts.hpp"

namespace ovik_kl::d2 {

namespace json = boost::json;

/// "d2:link:" + claim key + ":" + project slug, joined as they are.
std::string link_key(std::string_view claim_key, std::string_view project_slug);

/// "d2:term-verdict:" + slug + ":" + the first 8 bytes of SHA-256 over the UTF-8 text
/// slug + "\n" + term, as 16 lower-case hex digits. Stored keys depend on these bytes.
std::string term_verdict_key(std::string_view project_slug, std::string_view term);

/// True when some row is a link of the claim (its `claim_ref` the JSON string
/// `claim_key`) whose `basis` is not an object with a `source` text in `sources`.
bool has_foreign_link(std::span<const core::fsl::SharedRow> link_rows, std::string_view claim_key,
                      const core::OrderedTextSet& sources);

/// An answer item with the key it is ordered by; the item is a view into the answer,
/// which must outlive it.
using KeyedAnswerItem = std::pair<std::string, js::ObjectView>;

/// For each object among an identity answer's markers, in order: (marker_slug of the
/// trimmed ToString of `label` + U+0000 + ToString of `entity_kind`, the item).
std::vector<KeyedAnswerItem> identity_item_key(js::ArrayView items);

/// For each object among an answer's merges, in order: (ToString of `fold` + U+0000 +
/// `keep` + U+0000 + `evidence`, the item).
std::vector<KeyedAnswerItem> merge_item_key(js::ArrayView items);

/// The texts trimmed by the ECMAScript trim, in order, without those left empty.
std::vector<std::string> trimmed_texts(const std::vector<std::string>& texts);

/// The first of one program's verdicts that asks and whose term is `normalize_words` of
/// the text; none when no verdict does.
std::optional<TermVerdict> asked_verdict_for(const std::vector<TermVerdict>& verdicts, std::string_view text);

/// Structural equality: same kind; numbers only of the same representation (unsigned,
/// signed, floating) and value, so 1 and 1.0 differ and NaN equals nothing; objects
/// equal in members whatever their order.
bool json_value_eq(js::ValueView a, js::ValueView b);

}  // namespace ovik_kl::d2
