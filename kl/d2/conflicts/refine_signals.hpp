#pragma once
// The refine cycle's signal rows: one per neighbour it re-projected or abstained on,
// and, once per cycle, one per pair of touched articles that both bear the two markers
// of a mutually related pair (a closed relation: signalled, never followed). Each call
// appends a new version under its key (the force flag), so the newest row says what
// the last cycle found. A failed write is returned unchanged; rows and relations
// recorded before it stay.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "kl/core/gate.hpp"
#include "kl/core/text_map.hpp"
#include "kl/d2/rows/derived_rows.hpp"
#include "kl/d2/rows/override_readers.hpp"

namespace ovik_kl::core {
struct KlRuntime;
}

namespace ovik_kl::d2 {

enum class RefineSignalKind : std::uint8_t { coupled = 0, abstain = 1, under_propagation = 2, cycle = 3 };

/// "coupled", "abstain", "under-propagation", "cycle".
std::string_view refine_signal_kind_name(RefineSignalKind kind);

struct RefineSignal {
  std::string seed_article;
  std::string neighbor_article;
  std::string link_marker;
  bool grounded_in_seed = false;
  bool grounded_in_neighbor = false;
  /// Kept in the cycle's report; not written.
  bool imported = false;
  RefineSignalKind kind = RefineSignalKind::coupled;

  bool operator==(const RefineSignal&) const = default;
};

/// Two articles tied by a mutually related marker pair.
struct ClosedRelation {
  std::string first;
  std::string second;
  std::vector<std::string> markers;

  bool operator==(const ClosedRelation&) const = default;
};

/// The neighbour's row under "d2:refine:<kind>:<seed>:<neighbour>", depth 1.
DerivedWrite refine_neighbor_signal(core::KlRuntime& runtime, const RefineSignal& signal, bool reprojected,
                                    std::string_view rationale, std::string_view worker_provider);

/// Whether the slug is one of the other marker's articles and in the allowed set.
bool is_coupled_article(const RefineMarker& other, const core::OrderedTextSet& allowed, std::string_view slug);

/// For each mutual pair a~b of `links` (kept once, where its lower-ordered direction
/// stands), every two touched articles bearing both markers get one "cycle" row under
/// "d2:refine:cycle:<x>~<y>" (x before y in UTF-16 order) and one entry appended to
/// `relations`; an article pair is signalled once per call, by the first pair met.
std::expected<void, core::GateError> refine_coupled_signals(core::KlRuntime& runtime,
                                                            const std::vector<RefineMarker>& markers,
                                                            const core::OrderedTextSet& links,
                                                            const core::OrderedTextSet& touched,
                                                            std::vector<ClosedRelation>& relations,
                                                            std::string_view worker_provider);

}  // namespace ovik_kl::d2
