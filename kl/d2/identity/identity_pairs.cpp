/*
 * Answers two yes-or-no questions about names: whether a domain contains a known label, and
 * whether a candidate group holds two members that cannot be paired. The group test takes its pair
 * check as a parameter, and the shorter overload supplies the person-name check.
 */
#include "kl/d2/identity/identity_pairs.hpp"

#include "kl/js/fault.hpp"
#include "kl/js/utf16.hpp"

namespace ovik_kl::d2 {

bool domain_has_known_label(const TextSet& known, std::string_view domain) {
  for (const std::string& label : domain_labels_without_tld(domain)) {
    // Length is counted in UTF-16 units, so "co" is passed over even when it is in the set, while
    // "acme" can match.
    if (js::utf16_length(label) > 2 && known.contains(label)) return true;
  }
  return false;
}

bool person_pair_check(const std::vector<IdentityFoldRecord>& members, std::size_t a, std::size_t b) {
  return matching_person_names(members, a, b).has_value();
}

void mark_unpairable_groups(std::span<const std::uint64_t> groups, const CandidateGroups& table,
                            const std::vector<IdentityFoldRecord>& members, const PersonPairCheck& pairs,
                            std::unordered_set<std::uint64_t>& marked) {
  for (std::uint64_t group : groups) {
    auto found = table.find(group);
    if (found == table.end()) throw InternalFault("no entry found for key");
    const std::vector<std::size_t>& positions = found->second;
    bool unpairable = false;
    for (std::size_t a : positions) {
      for (std::size_t b : positions) {
        // Both loops visit all positions, so a pair comes up in both orders; the strict comparison
        // lets one through and also skips a member paired with itself or with an equal label.
        if (!js::js_less(members.at(a).label, members.at(b).label)) continue;
        if (!pairs(a, b)) {
          unpairable = true;
          break;
        }
      }
      if (unpairable) break;
    }
    if (unpairable) marked.insert(group);
  }
}

void mark_unpairable_groups(std::span<const std::uint64_t> groups, const CandidateGroups& table,
                            const std::vector<IdentityFoldRecord>& members, std::unordered_set<std::uint64_t>& marked) {
  mark_unpairable_groups(
      groups, table, members, [&](std::size_t a, std::size_t b) { return person_pair_check(members, a, b); }, marked);
}

}  // namespace ovik_kl::d2
