#pragma once
// The shapes under which the served projection shows and compares parties: its identity
// merge map, the merge classes, one identity record per party after merging, the owner's
// canonical handles, the owner's identity slug, a two-step slug resolution and the key
// of an identity-merge ruling. Pure readings of the rows and tables handed in; nothing
// here writes. Text comparisons are exact, code unit for code unit.

#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kl/core/fsl/log.hpp"
#include "kl/core/fsl/row.hpp"
#include "kl/core/text_map.hpp"
#include "kl/d2/identity/identity_merges.hpp"
#include "kl/d2/identity/served_lookups.hpp"
#include "kl/d2/rows/reader_filters.hpp"

namespace ovik_kl::d2 {

/// Current rows of one kind keyed by the text of `_key`, as the surface keeps them: each
/// key a view of its row's own `_key`.
using RowTable = core::OrderedTextMap<core::fsl::SharedRow, std::string_view>;

/// One party of the served projection.
struct ServedIdentity {
  std::string slug;  // the master slug after merging
  std::string label;
  std::vector<std::string> aliases;  // no duplicates, first-seen order
  std::string entity_kind;
  std::vector<std::string> handles;  // no duplicates, first-seen order
  bool operator==(const ServedIdentity&) const = default;
};

/// An insertion-ordered set of canonical mail addresses.
using HandleSet = ProspectHandleSet;

/// The merge map under which the served projection shows parties: the newest ruling per
/// key, unless voided, whose master has a marker in `markers`; chains resolved.
SlugMap served_identity_merges(std::span<const core::fsl::SharedRow> merge_rows, const RowTable& markers);

/// Every slug a merge row names → its whole class. Every row joins its two slugs,
/// voided and replaced rulings included.
MergeClasses identity_merge_classes(std::span<const core::fsl::SharedRow> merge_rows);

/// One record per party, in the order parties are first met over the markers sorted by
/// collated `_key`; label and kind come from the master's own marker.
std::vector<ServedIdentity> fold_served_identities(std::span<const core::fsl::SharedRow> marker_rows,
                                                   const SlugMap& merges);

/// The canonical forms of the rows' `handles` (those that canonicalise).
HandleSet prospect_handle_set(std::span<const core::fsl::SharedRow> rows);

/// True when any address, canonicalised, is in the set.
bool addresses_contain_canonical(std::span<const std::string> addresses, const HandleSet& handles);

/// The first of the owner's person identities (UTF-16 order), or "" when there is none.
std::string owner_identity_slug(const core::fsl::FslLog& log);

/// first[slug] (or slug), then second[that] (or that): two exact lookups, no chain.
/// Parties resolve this way through a merge map and an owner map (the claims read's
/// `handle_slug_owner`, the served projection's second map).
std::string resolve_identity_slug(const SlugMap& first, const SlugMap& second, std::string_view slug);

/// "d2:identity-merge:" + the text of the payload's `synonym_slug`.
std::string merge_identity_target(const boost::json::object& payload);

}  // namespace ovik_kl::d2
