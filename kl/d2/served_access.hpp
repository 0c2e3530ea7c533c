#pragma once
// The served reads as the engine answers them: the view (without raw mail texts, with
// the refine conflicts that still need attention), the search and one artifact's
// source. Each builds a fresh served view from the surface state under the surface's
// read lock; the caller holds the engine lock and has checked that it is not stopped.

#include <cstdint>
#include <expected>
#include <optional>
#include <string_view>
#include <vector>

#include "kl/core/boot.hpp"
#include "kl/d2/conflicts.hpp"
#include "kl/d2/served_search.hpp"
#include "kl/d2/served_source.hpp"
#include "kl/d2/served_view.hpp"
#include "kl/engine/errors.hpp"

namespace ovik_kl::d2 {

/// The answer of the engine's view.
struct EngineView {
  /// Every prospect artifact's `raw_content` is "".
  ServedView view;
  /// The refine conflicts not yet decided or whose correction is outstanding.
  std::vector<ConflictRecord> conflicts;
};

inline constexpr std::uint64_t kDefaultSearchLimit = 50;

/// The view built from the surface state; SurfaceDetached when no surface is attached.
std::expected<ServedView, engine::EngineError> served_projection(core::KlRuntime& runtime);

/// The view with raw texts blanked and the conflicts; SurfaceDetached without a surface.
std::expected<EngineView, engine::EngineError> served_view(core::KlRuntime& runtime);

/// An empty query (not trimmed: one space is searched) is InvalidArgument on "query";
/// then SurfaceDetached; without a limit at most 50 hits.
std::expected<SearchResult, engine::EngineError> served_search(core::KlRuntime& runtime, std::string_view query,
                                                               std::optional<std::uint64_t> limit);

/// SurfaceDetached; then NoArtifact carrying the ref unchanged when no prospect lists it.
std::expected<ArtifactSource, engine::EngineError> served_source(core::KlRuntime& runtime,
                                                                 std::string_view artifact_ref);

}  // namespace ovik_kl::d2
