#include "kl/d2/projects/link_pick.hpp"

#include <utility>
#include <vector>

#include "kl/js/utf16.hpp"

namespace ovik_kl::d2 {
namespace {

bool goes_before(const ClaimProjectLink& a, const ClaimProjectLink& b) {
  std::optional<int> rank_a = link_rule_rank(a);
  std::optional<int> rank_b = link_rule_rank(b);
  if (rank_a && rank_b && *rank_a != *rank_b) return *rank_a < *rank_b;
  return js::js_less(a.key, b.key);
}

}  // namespace

std::optional<ClaimProjectLink> pick_first_candidate(std::span<const ClaimProjectLink> candidates,
                                                     const ProjectRecords& projects) {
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

}  // namespace ovik_kl::d2
