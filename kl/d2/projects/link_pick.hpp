#pragma once
// The one link a claim is filed under when several candidates stand: only links to a
// live project count, the strongest evidence rank wins, and among equals the smaller
// link key. Every reader that shows a claim under one project asks this, so a claim is
// never shown under two different projects by two views.

#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kl/d2/projects/claim_project_links.hpp"
#include "kl/d2/projects/project_records.hpp"

namespace ovik_kl::d2 {

/// A copy of the first candidate whose project is live, ordered by `link_rule_rank`
/// (when both links have one and the ranks differ) and then by `_key` in UTF-16 order;
/// nothing when no candidate's project is live.
std::optional<ClaimProjectLink> pick_first_candidate(std::span<const ClaimProjectLink> candidates,
                                                     const ProjectRecords& projects);

/// The given slugs, in their order (duplicates kept), that some link's project is.
std::vector<std::string> slugs_linked_by(std::span<const ClaimProjectLink> links, std::span<const std::string> slugs);

/// The links, in order, filed under another project than the reference link's.
std::vector<ClaimProjectLink> links_off_project(std::span<const ClaimProjectLink> links,
                                                const ClaimProjectLink& reference);

/// The project test of the record facts: the evidence kind is none of "pair", "term"
/// and "thread" (links drawn from other links), and the project is in the set.
bool passes_link_test(const ClaimProjectLink& link, const core::OrderedTextSet& projects);

/// The links that pass the link test, in order.
std::vector<ClaimProjectLink> links_of_allowed_projects(std::span<const ClaimProjectLink> links,
                                                        const core::OrderedTextSet& projects);

/// The projects of the links under each key (keys in order, links in order) that pass
/// the link test, each once.
core::OrderedTextSet projects_under_keys(std::span<const std::string> keys,
                                         const core::OrderedTextMap<std::vector<ClaimProjectLink>>& links,
                                         const core::OrderedTextSet& projects);

/// The links filed under the project, in order.
std::vector<ClaimProjectLink> links_of_project(std::span<const ClaimProjectLink> links, std::string_view project);

/// The projects of the links a reading made ("read", "judge", "authored", "name-match"),
/// in order of first appearance.
core::OrderedTextSet projects_linked_by_reading(std::span<const ClaimProjectLink> links);

/// The front list, then each list of the map in map order, then the back list.
struct LinkSequence {
  std::span<const ClaimProjectLink> front;
  const core::OrderedTextMap<std::vector<ClaimProjectLink>>* middle = nullptr;
  std::span<const ClaimProjectLink> back;
};

/// A copy of the first link of the sequence filed under the project by a name match
/// whose basis "matched" is a text the caller's term test accepts.
std::optional<ClaimProjectLink> first_name_match_link(const LinkSequence& sequence, std::string_view project,
                                                      const std::function<bool(std::string_view)>& is_term);

/// A copy of the first link of the sequence whose rule is "term/v1".
std::optional<ClaimProjectLink> first_term_link(const LinkSequence& sequence);

}  // namespace ovik_kl::d2
