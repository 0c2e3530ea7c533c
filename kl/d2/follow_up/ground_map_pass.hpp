#pragma once
// The ground-map pass, the "map" phase of the ingest follow-ups: it counts the live
// ground groups, retires the legacy ground units, lifts the realm stage's open
// "out-of-realm" notices on mails and identities, and rewrites the relatedness rows of
// the grounding graph. It keeps no state and no watermark: every step compares with
// what the ledger holds, so a run over an unchanged ledger writes nothing. It records no
// abstention of its own and runs under the lock the follow-ups hold.

#include <cstdint>
#include <expected>
#include <string>
#include <vector>

#include "kl/core/gate.hpp"
#include "kl/d2/identity/ground_relatedness.hpp"

namespace ovik_kl::core {
struct KlRuntime;
}

namespace ovik_kl::d2 {

struct GroundMapOutcome {
  /// The pairs whose relatedness rows this pass wrote, in pair-key order.
  std::vector<GroundEdge> edges;
  /// The current ground groups whose `tombstoned` is not true.
  std::uint64_t live_groups = 0;
  bool operator==(const GroundMapOutcome&) const = default;
};

/// Retirements, then the realm retractions (subjects in UTF-16 order, each once), then
/// the relatedness rows; the first error ends the pass and the steps after it are not
/// attempted. Rows written or retracted carry "d2-s3b-groundmap-0001", the relatedness
/// rows "d2-ground-graph-rule".
std::expected<GroundMapOutcome, core::GateError> ground_map_pass(core::KlRuntime& runtime);

/// The follow-ups' "map" phase body: the pass, its outcome dropped (the phase uses only
/// success) and its error as display text.
std::expected<void, std::string> ground_map_phase(core::KlRuntime& runtime);

}  // namespace ovik_kl::d2
