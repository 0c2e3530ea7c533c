#pragma once
// The ground map's relatedness rows: one "relatedness" row per pair of identity markers
// that the grounding graph joins, with a graded weight and a short rationale of how much
// mail the two share. Each run rebuilds the graph, compares every pair with the row on
// the ledger and writes only what changed, so a run over an unchanged ledger writes
// nothing. A pair that leaves the graph keeps its last row.
//
// Only rows under "d2:rel:ground:" belong to the ground map; relatedness rows of other
// writers are neither read nor touched.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "kl/core/gate.hpp"

namespace ovik_kl::core {
struct KlRuntime;
}

namespace ovik_kl::d2 {

inline constexpr std::string_view kGroundRelatednessIntent = "d2-ground-graph-rule";
inline constexpr std::string_view kGroundRelatednessPrefix = "d2:rel:ground:";

/// One pair whose rows a run wrote: the pair key's slugs, in key order, and the weight.
struct GroundEdge {
  std::string from;
  std::string to;
  double weight = 0;
  bool operator==(const GroundEdge&) const = default;
};

/// min(30 + 15 × threads + 5 × mails, 95) / 100: computed on the integer, so the double
/// is exactly the one a stored row is compared with.
double ground_weight(std::uint64_t threads, std::uint64_t mails);

/// "2 shared threads, 0 mails", "1 shared thread, 1 mail".
std::string ground_rationale(std::uint64_t threads, std::uint64_t mails);

/// Rewrites the rows of every pair of the graph whose stored row says otherwise (and the
/// reverse row of a pair that has one), in pair-key order, as forced derived rows under
/// `kGroundRelatednessIntent`. The pairs written, or the first write error (rows already
/// written stay). Fewer than two markers read and write nothing.
std::expected<std::vector<GroundEdge>, core::GateError> ground_relatedness(core::KlRuntime& runtime);

}  // namespace ovik_kl::d2
