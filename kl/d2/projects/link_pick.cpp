/*
 * Selects links from lists by live project, rank, evidence kind, project or rule, and hands back
 * copies or slugs while the input stays as it was. pick_first_candidate drops links to projects
 * that are not live and orders the rest with goes_before. links_of_allowed_projects and
 * projects_under_keys share passes_link_test, so both apply one rule, and the two searches over a
 * LinkSequence share the walk in first_in_sequence.
 */
#include "kl/d2/projects/link_pick.hpp"

#include <utility>
#include <vector>

#include "kl/js/utf16.hpp"

namespace ovik_kl::d2 {
namespace {

// Rank decides only when both links have one and the ranks differ; otherwise the keys do. This can
// form a cycle: with X (rank 1, key "c"), Y (no rank, key "b") and Z (rank 2, key "a"), X goes
// before Z by rank, Z before Y by key, and Y before X by key.
bool goes_before(const ClaimProjectLink& a, const ClaimProjectLink& b) {
  std::optional<int> rank_a = link_rule_rank(a);
  std::optional<int> rank_b = link_rule_rank(b);
  if (rank_a && rank_b && *rank_a != *rank_b) return *rank_a < *rank_b;
  return js::js_less(a.key, b.key);
}

}  // namespace

std::optional<ClaimProjectLink> pick_first_candidate(std::span<const ClaimProjectLink> candidates,
                                                     const ProjectRecords& projects) {
  // These point into the caller's candidates, so sorting swaps pointers and only the winner is
  // copied.
  std::vector<const ClaimProjectLink*> live;
  for (const ClaimProjectLink& link : candidates) {
    if (is_live_project(projects, link.project_slug)) live.push_back(&link);
  }
  if (live.empty()) return std::nullopt;
  // The order mixes two keys and is not transitive when some links have no rank, so it
  // is an insertion sort: stable, one definite answer for any comparison, and it never
  // reads out of bounds the way std::stable_sort may under a broken order.
  for (std::size_t i = 1; i < live.size(); ++i) {
    for (std::size_t j = i; j > 0 && goes_before(*live[j], *live[j - 1]); --j) std::swap(live[j], live[j - 1]);
  }
  return *live.front();
}

std::vector<std::string> slugs_linked_by(std::span<const ClaimProjectLink> links, std::span<const std::string> slugs) {
  core::TextMap<bool> linked;
  for (const ClaimProjectLink& link : links) linked.try_emplace(link.project_slug, true);
  std::vector<std::string> kept;
  for (const std::string& slug : slugs) {
    if (linked.contains(slug)) kept.push_back(slug);
  }
  return kept;
}

std::vector<ClaimProjectLink> links_off_project(std::span<const ClaimProjectLink> links,
                                                const ClaimProjectLink& reference) {
  std::vector<ClaimProjectLink> off;
  for (const ClaimProjectLink& link : links) {
    if (link.project_slug != reference.project_slug) off.push_back(link);
  }
  return off;
}

// The kinds are excluded by name, so a kind unknown here passes. projects_linked_by_reading works
// the other way round and leaves unknown kinds out.
bool passes_link_test(const ClaimProjectLink& link, const core::OrderedTextSet& projects) {
  const std::string& kind = link.evidence_kind;
  if (kind == "pair" || kind == "term" || kind == "thread") return false;
  return projects.contains(link.project_slug);
}

std::vector<ClaimProjectLink> links_of_allowed_projects(std::span<const ClaimProjectLink> links,
                                                        const core::OrderedTextSet& projects) {
  std::vector<ClaimProjectLink> allowed;
  for (const ClaimProjectLink& link : links) {
    if (passes_link_test(link, projects)) allowed.push_back(link);
  }
  return allowed;
}

core::OrderedTextSet projects_under_keys(std::span<const std::string> keys,
                                         const core::OrderedTextMap<std::vector<ClaimProjectLink>>& links,
                                         const core::OrderedTextSet& projects) {
  core::OrderedTextSet found;
  for (const std::string& key : keys) {
    const std::vector<ClaimProjectLink>* held = links.find(key);
    // A key without links adds nothing and is not an error.
    if (held == nullptr) continue;
    for (const ClaimProjectLink& link : *held) {
      if (passes_link_test(link, projects)) found.insert(link.project_slug);
    }
  }
  return found;
}

std::vector<ClaimProjectLink> links_of_project(std::span<const ClaimProjectLink> links, std::string_view project) {
  std::vector<ClaimProjectLink> of;
  for (const ClaimProjectLink& link : links) {
    if (link.project_slug == project) of.push_back(link);
  }
  return of;
}

core::OrderedTextSet projects_linked_by_reading(std::span<const ClaimProjectLink> links) {
  core::OrderedTextSet projects;
  for (const ClaimProjectLink& link : links) {
    const std::string& kind = link.evidence_kind;
    if (kind == "read" || kind == "judge" || kind == "authored" || kind == "name-match") {
      projects.insert(link.project_slug);
    }
  }
  return projects;
}

namespace {

// Stops at the first link that passes, so a match in the front list hides later ones. The map's
// keys play no part, and a null middle is skipped.
template <class Test>
std::optional<ClaimProjectLink> first_in_sequence(const LinkSequence& sequence, const Test& test) {
  for (const ClaimProjectLink& link : sequence.front) {
    if (test(link)) return link;
  }
  if (sequence.middle != nullptr) {
    for (const auto& [key, links] : sequence.middle->entries()) {
      for (const ClaimProjectLink& link : links) {
        if (test(link)) return link;
      }
    }
  }
  for (const ClaimProjectLink& link : sequence.back) {
    if (test(link)) return link;
  }
  return std::nullopt;
}

}  // namespace

std::optional<ClaimProjectLink> first_name_match_link(const LinkSequence& sequence, std::string_view project,
                                                      const std::function<bool(std::string_view)>& is_term) {
  // The caller's term test runs last, so it sees only texts from name-match links of this project.
  return first_in_sequence(sequence, [&](const ClaimProjectLink& link) {
    if (link.project_slug != project || link.evidence_kind != "name-match") return false;
    js::ValueView matched = link.basis.if_contains("matched");
    return matched != nullptr && matched->is_string() && is_term(matched->get_string());
  });
}

std::optional<ClaimProjectLink> first_term_link(const LinkSequence& sequence) {
  // The rule decides here, not the evidence kind, so a link of kind "term" under another rule is
  // passed over.
  return first_in_sequence(sequence, [](const ClaimProjectLink& link) { return link.rule == "term/v1"; });
}

}  // namespace ovik_kl::d2
