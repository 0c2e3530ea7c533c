#pragma once
// What the engine asks of the attached surface: its ingest door and the door's batch,
// and the served reads as the engine answers them: the view (without raw mail texts, with
// the refine conflicts that still need attention), the search and one artifact's
// source. Each builds a fresh served view from the surface state under the surface's
// read lock, from a runtime no one appends to meanwhile: the engine's view replica, or
// the live runtime under the engine lock. The caller has checked that the engine is not
// stopped.

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "kl/core/boot.hpp"
#include "kl/d2/conflicts/conflicts.hpp"
#include "kl/d2/intake/ingest_door.hpp"
#include "kl/d2/served/served_search.hpp"
#include "kl/d2/served/served_source.hpp"
#include "kl/d2/served/served_view.hpp"
#include "kl/runtime/errors.hpp"

namespace ovik_kl::ai {
class ModelClient;
}

namespace ovik_kl::d2 {

/// The answer of the engine's view.
struct EngineView {
  /// Every prospect artifact's `raw_content` is "".
  ServedView view;
  /// The refine conflicts not yet decided or whose correction is outstanding.
  std::vector<ConflictRecord> conflicts;
};

inline constexpr std::uint64_t kDefaultSearchLimit = 50;

/// The view's asked parts built from the surface state; SurfaceDetached when no surface
/// is attached.
std::expected<ServedView, engine::EngineError> served_projection(core::KlRuntime& runtime,
                                                                 ServedParts parts = ServedParts::all());

/// The view's asked parts with raw texts blanked, and the conflicts; SurfaceDetached
/// without a surface.
std::expected<EngineView, engine::EngineError> served_view(core::KlRuntime& runtime,
                                                           ServedParts parts = ServedParts::all());

/// An empty query (not trimmed: one space is searched) is InvalidArgument on "query";
/// then SurfaceDetached; without a limit at most 50 hits.
std::expected<SearchResult, engine::EngineError> served_search(core::KlRuntime& runtime, std::string_view query,
                                                               std::optional<std::uint64_t> limit);

/// SurfaceDetached; then NoArtifact carrying the ref unchanged when no prospect lists it.
std::expected<ArtifactSource, engine::EngineError> served_source(core::KlRuntime& runtime,
                                                                 std::string_view artifact_ref);

/// The engine operation's body, under the engine lock: refuses a keyless engine and one
/// without a surface whose follow-up hook is the ingest door, then runs the batch; the
/// door's failure text becomes `Fault`.
std::expected<IngestReceipt, engine::EngineError> run_ingest_batch(core::KlRuntime& runtime,
                                                                   const std::shared_ptr<ai::ModelClient>& model,
                                                                   IngestBatch batch);

/// The surface's ingest door, when its follow-up hook is one.
std::shared_ptr<IngestDoor> surface_ingest_door(const core::KlRuntime& runtime);

}  // namespace ovik_kl::d2
