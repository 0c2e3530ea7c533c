#pragma once
// Two small tests the d2 modules share over names: whether a mail domain carries a
// name that is already known, and which candidate groups of identities hold two
// members that cannot be one person.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "kl/d2/identity/identity_fold.hpp"
#include "kl/d2/rows/reader_filters.hpp"

namespace ovik_kl::d2 {

/// True when some label of `domain_labels_without_tld(domain)` longer than two UTF-16
/// code units is in the set (a two-letter label never counts).
bool domain_has_known_label(const TextSet& known, std::string_view domain);

/// Group number to the member positions of the group.
using CandidateGroups = std::unordered_map<std::uint64_t, std::vector<std::size_t>>;

/// Whether members a and b of the member list can be one person.
using PersonPairCheck = std::function<bool(std::size_t a, std::size_t b)>;

/// The identity fold's own pair check: the two members have matching person names.
bool person_pair_check(const std::vector<IdentityFoldRecord>& members, std::size_t a, std::size_t b);

/// Adds to `marked` every group of `groups` (in order) holding two members with
/// different names (the member's `label`) that `pairs` does not pair; within a group
/// each unordered pair of different names is tried once, and the first failure ends
/// the group. A group number that `table` does not hold is an internal fault.
void mark_unpairable_groups(std::span<const std::uint64_t> groups, const CandidateGroups& table,
                            const std::vector<IdentityFoldRecord>& members, const PersonPairCheck& pairs,
                            std::unordered_set<std::uint64_t>& marked);

/// The same with `person_pair_check` over the members.
void mark_unpairable_groups(std::span<const std::uint64_t> groups, const CandidateGroups& table,
                            const std::vector<IdentityFoldRecord>& members, std::unordered_set<std::uint64_t>& marked);

}  // namespace ovik_kl::d2
