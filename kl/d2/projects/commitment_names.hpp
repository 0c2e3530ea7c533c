#pragma once
// Two fixed tables of the commitment code: the leading article that a party's name may
// carry ("The Harbor Group" is the same party as "Harbor Group"), and the rank of each
// kind of link evidence, strongest first. Both are built once per process: the pattern
// on its first use, the ranks at compile time; neither is ever changed.

#include <array>
#include <optional>
#include <string_view>
#include <utility>

#include "kl/js/regex.hpp"
#include "kl/patterns/patterns.hpp"

namespace ovik_kl::d2 {

/// "(?i)^" + the ECMAScript white-space class + "*the(?![\p{L}\p{N}\p{M}])": a text
/// that begins, after any white space, with the word "the" in any case. The pattern
/// table holds its one compiled cell.
inline constexpr const js::LazyRegex& LEADING_ARTICLE = LEADING_THE_RE;

/// The rank of each evidence kind; a smaller rank is stronger evidence.
inline constexpr std::array<std::pair<std::string_view, int>, 7> EVIDENCE_KIND_RANK = {{
    {"authored", 0},
    {"read", 1},
    {"name-match", 1},
    {"term", 2},
    {"judge", 3},
    {"thread", 4},
    {"pair", 9},
}};

/// The kind's rank in EVIDENCE_KIND_RANK (exact, case-sensitive); nothing for a kind the
/// table does not hold, which the caller decides how to treat.
constexpr std::optional<int> evidence_kind_rank(std::string_view kind) {
  for (const auto& [name, rank] : EVIDENCE_KIND_RANK) {
    if (name == kind) return rank;
  }
  return std::nullopt;
}

}  // namespace ovik_kl::d2
