#pragma once
// The refine cycle: every edited article is a seed; each neighbour that a seed reaches
// through markers and relatedness links is re-projected with the seeds' current sources
// as context, unless its inputs are the ones its watermark vouches for. A coupled
// neighbour gets its signal, one refine-conflict row per contradiction (routed to the
// owner, never resolved here) and its watermark; an uncoupled one its abstain signal and
// watermark. One coverage row closes the cycle unless every candidate was unchanged.
// Neighbours are processed one after the other; each ledger step is one closure on the
// host and reads again what it needs, and the model runs without the lock.

#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "kl/ai/host.hpp"
#include "kl/ai/worker.hpp"
#include "kl/core/gate.hpp"
#include "kl/d2/conflicts/refine_signals.hpp"
#include "kl/d2/conflicts/reprojection.hpp"

namespace ovik_kl::d2 {

struct RefineCycleReport {
  std::vector<std::string> seeds;
  std::vector<RefineSignal> coupled;
  std::vector<std::string> reprojected;
  std::vector<RefineSignal> abstained;
  /// In the order their rows were written.
  std::vector<ArticleConflict> conflicts;
  std::vector<ClosedRelation> closed_relations;
  std::vector<std::string> skipped;
  /// Distinct candidate neighbours, passed-over ones included.
  std::uint64_t candidates = 0;

  bool operator==(const RefineCycleReport&) const = default;
};

/// "d2:refine:conflict:<neighbour>:" + the first 12 hex digits of the SHA-256 of the
/// authored claim key.
std::string refine_conflict_key(std::string_view neighbour, std::string_view authored_claim_key);

/// The refine-conflict row's fields for one conflict of the neighbour.
boost::json::object refine_conflict_fields(std::string_view neighbour, std::span<const std::string> seeds,
                                           const ArticleConflict& conflict, std::string_view worker_provider);

/// The coverage text of the report's counts.
std::string refine_coverage_text(const RefineCycleReport& report);

/// The cycle. The error is the first failed step's: a write the gate refused, the
/// ledger's own error, or the host's refusal once the engine stopped (nothing is written
/// after that). Without a prompt builder the re-projection prompt is used.
boost::asio::awaitable<std::expected<RefineCycleReport, core::GateError>> refine_cycle(
    std::shared_ptr<ai::RuntimeHost> host, ai::WorkerConfig worker, ReprojectPromptBuilder prompt = {});

}  // namespace ovik_kl::d2
