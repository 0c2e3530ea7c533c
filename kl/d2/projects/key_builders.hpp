#pragma once
// Row keys and small field readers that several d2 modules share, so that every module
// builds the same key and reads the same field the same way. None writes to the ledger;
// only `thread_roots` changes its arguments (the map it extends and the union-find's
// paths).

#include <cstddef>
#include <optional>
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
bool has_foreign_link(const std::vector<core::fsl::SharedRow>& link_rows, std::string_view claim_key,
                      const core::OrderedTextSet& sources);

/// Extends `roots` with member text -> the label at its root in the union-find, in list
/// order; the n-th member is element `first_position + n`. Roots are found by path
/// halving, which shortens `parent`. A position outside `parent` or `labels` is an
/// internal fault (std::out_of_range).
void thread_roots(const std::vector<std::string>& members, std::size_t first_position,
                  std::vector<std::size_t>& parent, const std::vector<std::string>& labels,
                  core::OrderedTextMap<std::string>& roots);

/// For each object among an identity answer's markers, in order: (marker_slug of the
/// trimmed ToString of `label` + U+0000 + ToString of `entity_kind`, a copy of the item).
std::vector<std::pair<std::string, json::object>> identity_item_key(js::ArrayView items);

/// For each object among an answer's merges, in order: (ToString of `fold` + U+0000 +
/// `keep` + U+0000 + `evidence`, a copy of the item).
std::vector<std::pair<std::string, json::object>> merge_item_key(js::ArrayView items);

/// The texts trimmed by the ECMAScript trim, in order, without those left empty.
std::vector<std::string> trimmed_texts(const std::vector<std::string>& texts);

/// The first of one program's verdicts that asks and whose term is `normalize_words` of
/// the text; none when no verdict does.
std::optional<TermVerdict> asked_verdict_for(const std::vector<TermVerdict>& verdicts, std::string_view text);

/// Adds `first` unchanged (when present), then `normalize_words` of each text, in order.
void add_normalised_words(core::OrderedTextSet& words, const std::optional<std::string>& first,
                          const std::vector<std::string>& texts);

/// Structural equality: same kind; numbers only of the same representation (unsigned,
/// signed, floating) and value, so 1 and 1.0 differ and NaN equals nothing; objects
/// equal in members whatever their order.
bool json_value_eq(js::ValueView a, js::ValueView b);

}  // namespace ovik_kl::d2
