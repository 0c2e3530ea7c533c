#pragma once
// Pieces from which the served projection is assembled: two field readers with the
// projection's ECMAScript text rules, the filters that decide which current rows of a
// kind are served (true: served), and the set of live project slugs. A filter reads a
// text field as its ToString, absent and null as ""; a flag is true only for JSON true.

#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "kl/core/fsl/index.hpp"
#include "kl/core/fsl/row.hpp"
#include "kl/d2/identity/marker_readers.hpp"
#include "kl/d2/identity/served_lookups.hpp"
#include "kl/d2/projects/claim_project_links.hpp"
#include "kl/d2/projects/project_records.hpp"
#include "kl/d2/rows/supersession.hpp"

namespace ovik_kl::d2 {

/// ToString of the field, "null" for JSON null and "undefined" for a missing field.
std::string field_text_or_undefined(core::fsl::RowView row, std::string_view field);

/// The text of `title` when present and not null, else the fallback.
std::string title_or(core::fsl::RowView row, std::string_view fallback);

/// False only for a "business-ground" membership of an artifact or identity marker.
bool keeps_realm_membership(core::fsl::RowView row);

/// Only unretracted abstentions of the reasons a client is shown, and none about a
/// conflict or about an artifact or identity that the realm stage kept out.
bool keeps_abstention(core::fsl::RowView row);

/// Not retracted and not superseded. The row's `_key` is a text by the shape check.
bool keeps_live_claim(core::fsl::RowView row, const SupersessionMap& superseded);

/// Hides the unadopted record of a project on file that is no longer live, unless the
/// record also describes something other than a project.
bool keeps_subject_record(core::fsl::RowView row, const ProjectRecords& projects,
                          const OrderedTextSet& live_projects);

/// `retired` is not true.
bool keeps_unretired(core::fsl::RowView row);

/// Exactly two slugs that, each resolved through the merge map, still differ.
bool keeps_identity_suggestion(const SurfaceIdentitySuggestion& suggestion, const SlugMap& merges);

/// The per-claim view of the claim-project-link rows, keyed by claim ref: the links in
/// row order with their project resolved to the surviving one, and the surviving
/// projects from which the owner unlinked the claim.
template <class Link>
struct ServedProjectLinks {
  core::OrderedTextMap<std::vector<Link>> links;
  core::OrderedTextMap<OrderedTextSet> unlinked;
};

/// Folds the link rows to the newest per `_key` (first position kept) and reads each
/// with `parse` (the claim-project-link reader, giving a record with `claim_ref`,
/// `project_slug`, `retracted` and an optional `reason`). A retracted link counts only
/// when its reason is "unlinked".
template <class Parse>
auto served_project_links(std::span<const core::fsl::SharedRow> link_rows, const ProjectRecords& projects, Parse parse) {
  using Link = std::decay_t<decltype(parse(*link_rows.front()))>;
  // Gathered by position first: the ordered maps hand out no mutable entries.
  std::vector<std::pair<std::string, std::vector<Link>>> links;
  std::vector<std::pair<std::string, OrderedTextSet>> unlinked;
  core::TextMap<std::size_t> links_at;
  core::TextMap<std::size_t> unlinked_at;
  for (const core::fsl::SharedRow& row : core::fsl::latest_row_per_key(link_rows)) {
    Link link = parse(*row);
    std::string project = resolve_project_merge(projects, link.project_slug);
    if (link.retracted) {
      if (!link.reason || *link.reason != "unlinked") continue;
      auto [slot, fresh] = unlinked_at.try_emplace(link.claim_ref, unlinked.size());
      if (fresh) unlinked.emplace_back(link.claim_ref, OrderedTextSet{});
      unlinked[slot->second].second.insert(std::move(project));
      continue;
    }
    link.project_slug = std::move(project);
    auto [slot, fresh] = links_at.try_emplace(link.claim_ref, links.size());
    if (fresh) links.emplace_back(link.claim_ref, std::vector<Link>{});
    links[slot->second].second.push_back(std::move(link));
  }
  ServedProjectLinks<Link> served;
  for (auto& [claim_ref, list] : links) served.links.put(std::move(claim_ref), std::move(list));
  for (auto& [claim_ref, set] : unlinked) served.unlinked.put(std::move(claim_ref), std::move(set));
  return served;
}

/// The served links of the surface's claim-project-link table, each row read as a
/// `ClaimProjectLink`.
ServedProjectLinks<ClaimProjectLink> served_project_links(std::span<const core::fsl::SharedRow> link_rows,
                                                          const ProjectRecords& projects);

/// Whether a slug is a live project: on file, not merged into another, tracked or
/// proposed.
using IsLiveProject = std::function<bool(const ProjectRecords& projects, std::string_view slug)>;

/// The given slugs that are live projects, in order, each once.
OrderedTextSet live_project_slugs(std::span<const std::string> slugs, const ProjectRecords& projects,
                                  const IsLiveProject& is_live_project);

}  // namespace ovik_kl::d2
