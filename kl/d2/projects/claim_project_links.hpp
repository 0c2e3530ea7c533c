#pragma once
// Claim-project links: a claim filed under a project is a "claim-project-link" row under
// "d2:link:<claim key>:<project slug>". A link row is never deleted, only retracted by a
// newer row under its key; a judge's decline is a "claim-project-verdict" row. This
// module reads link rows into records, builds the payloads written back, and keeps the
// `ProjectLinkIndex`: the current links of every claim with the projects unlinked from
// it and the projects it was declined for. An index is built for one operation, edited
// in place while that operation writes, and never stored.

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kl/core/fsl/index.hpp"
#include "kl/core/text_map.hpp"

namespace ovik_kl::d2 {

namespace json = boost::json;

/// The rule of a link that pairs a claim with a project through another link's claim.
inline constexpr std::string_view kPairRule = "pair/v1";

inline constexpr std::string_view kClaimProjectLinkKind = "claim-project-link";
inline constexpr std::string_view kClaimProjectVerdictKind = "claim-project-verdict";
/// The rule of a link the owner authored; it overrides the owner's earlier unlink and
/// any decline of the same claim and project.
inline constexpr std::string_view kAuthoredLinkRule = "authored/v1";

/// One link row as a record.
struct ClaimProjectLink {
  /// The row's `_key`.
  std::string key;
  std::string claim_ref;
  std::string project_slug;
  std::string rule = "read/v1";
  std::string evidence_kind = "read";
  std::string cited_ref;
  std::string cited_quote;
  std::string rationale;
  /// Start and end; NaN for a missing element.
  std::pair<double, double> cited_span{0, 0};
  json::object basis;
  std::optional<std::string> retracted_by;
  std::optional<std::string> reason;
  bool retracted = false;
};

/// Reads a link row; missing or ill-typed fields take their defaults ("read/v1", kind
/// "read", span (0, 0)); only JSON true is retracted.
ClaimProjectLink parse_claim_project_link(core::fsl::RowView row);

/// The payload of a new link row: unretracted, with "cited_span" before "cited_quote"
/// for the judge rules ("judge-" prefix) and after it otherwise.
json::object claim_project_link_payload(const ClaimProjectLink& link);

/// The payload of the link's retraction: "retracted" true in place, "reason" set (in
/// place when the link had one, else appended), then "retracted_by" set only when a
/// non-empty one is given. The evidence is always in the plain order.
json::object link_retraction_payload(const ClaimProjectLink& link, std::string_view reason,
                                     std::optional<std::string_view> retracted_by);

/// A declined verdict row's payload rewritten as superseded by the new link's key.
json::object claim_project_link_view(core::fsl::RowView verdict_row, std::string_view link_key);

/// The claim's links to the surviving projects, the projects unlinked from it, and the
/// verdict keys that declined it per surviving project.
struct ProjectLinkIndex {
  core::OrderedTextMap<std::vector<ClaimProjectLink>> links;
  core::OrderedTextMap<core::OrderedTextSet> unlinked;
  core::OrderedTextMap<core::OrderedTextMap<std::vector<std::string>>> declined;
};

/// The index of the current link and verdict rows, every project slug resolved through
/// the project merges.
ProjectLinkIndex build_project_link_index(const core::fsl::FslIndex& index);

/// A copy of the list under the key, or an empty list.
std::vector<ClaimProjectLink> map_get_cloned_list(const core::OrderedTextMap<std::vector<ClaimProjectLink>>& map,
                                                  std::string_view key);

/// A copy of the verdict keys that declined the claim for the project, or an empty list.
std::vector<std::string> declined_for(const ProjectLinkIndex& index, std::string_view claim_ref,
                                      std::string_view project_slug);

/// A copy of the claim's declined map, or an empty map.
core::OrderedTextMap<std::vector<std::string>> declined_of_claim(const ProjectLinkIndex& index,
                                                                std::string_view claim_ref);

/// Enters a link: a record with the same key leaves the claim's list (the rest keep
/// their order) and the link goes last; a new claim goes at the end of the map. An
/// "authored/v1" link clears its project from the claim's unlinked set and declined map.
void group_record_by_key(ProjectLinkIndex& index, ClaimProjectLink link);

/// Copies of the links drawn from the same thread evidence as the link under `link_key`,
/// walking the index in its order: first every "pair/v1" link whose basis "source" is
/// that key; then each "thread/v1" link whose basis "from" is that key, followed by every
/// "pair/v1" link whose basis "source" is that thread link's own key. A project update
/// retracts them together with the link.
std::vector<ClaimProjectLink> thread_sources(const ProjectLinkIndex& index, std::string_view link_key);

/// Removes every link with the key from every claim's list and drops the claims left
/// without links; the remaining claims keep their order.
void names_matching_text(ProjectLinkIndex& index, std::string_view link_key);

/// The strength of a link by its evidence kind, smaller being stronger: "authored" 0,
/// "read" and "name-match" 1, "term" 2, "judge" 3, "thread" 4, "pair" 9. A "pair" link
/// ranks as the kind its basis `source_kind` names when that is one of these, else as a
/// pair. Any other kind has no rank.
std::optional<int> link_rule_rank(const ClaimProjectLink& link);

/// The claim has a link whose evidence kind is none of "pair", "term", "thread" to a
/// project in the set.
bool has_strong_project_link(const core::OrderedTextMap<std::vector<ClaimProjectLink>>& links_by_claim,
                             const core::OrderedTextSet& project_slugs, std::string_view claim_key);

}  // namespace ovik_kl::d2
