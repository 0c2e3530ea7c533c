#include "kl/d2/served/served_access.hpp"

#include <string>
#include <utility>

#include "kl/d2/served/surface.hpp"

namespace ovik_kl::d2 {

using engine::EngineError;

std::expected<ServedView, EngineError> served_projection(core::KlRuntime& runtime, ServedParts parts) {
  // A reference of our own: the handle stays alive for the build even if a re-attach
  // replaced it meanwhile.
  std::shared_ptr<D2Surface> surface = runtime.surface;
  if (!surface) return std::unexpected(EngineError{EngineError::SurfaceDetached{}});
  return surface->with_state([&](const SurfaceState& state) {
    return build_served_projection(state, runtime, ProjectionOptions{0, &surface->projection_memo(), parts});
  });
}

std::expected<EngineView, EngineError> served_view(core::KlRuntime& runtime, ServedParts parts) {
  auto view = served_projection(runtime, parts);
  if (!view) return std::unexpected(std::move(view.error()));
  for (SurfaceProspect& prospect : view->prospects) {
    for (SurfaceArtifact& artifact : prospect.artifacts) artifact.raw_content.clear();
  }
  // The conflicts are read from the ledger, not the surface state: outside its lock.
  return EngineView{std::move(*view), list_conflicts(runtime)};
}

std::expected<SearchResult, EngineError> served_search(core::KlRuntime& runtime, std::string_view query,
                                                       std::optional<std::uint64_t> limit) {
  if (query.empty()) return std::unexpected(EngineError{EngineError::InvalidArgument{"query", ""}});
  // Every list the search reads; the subjects part brings the records.
  auto view = served_projection(runtime, {ServedPart::documents, ServedPart::people, ServedPart::subjects,
                                          ServedPart::projects, ServedPart::claims});
  if (!view) return std::unexpected(std::move(view.error()));
  return search_served_projection(*view, query, limit.value_or(kDefaultSearchLimit));
}

std::expected<ArtifactSource, EngineError> served_source(core::KlRuntime& runtime, std::string_view artifact_ref) {
  auto view = served_projection(runtime, {ServedPart::documents});
  if (!view) return std::unexpected(std::move(view.error()));
  auto source = find_artifact_source(*view, runtime.log->index(), artifact_ref);
  if (!source) return std::unexpected(EngineError{EngineError::NoArtifact{std::string(artifact_ref)}});
  return std::move(*source);
}

std::shared_ptr<IngestDoor> surface_ingest_door(const core::KlRuntime& runtime) {
  if (!runtime.surface) return nullptr;
  return std::dynamic_pointer_cast<IngestDoor>(runtime.surface->follow_up_hook());
}

std::expected<IngestReceipt, engine::EngineError> run_ingest_batch(core::KlRuntime& runtime,
                                                                   const std::shared_ptr<ai::ModelClient>& model,
                                                                   IngestBatch batch) {
  if (!model) return std::unexpected(engine::EngineError::Keyless{});
  std::shared_ptr<IngestDoor> door = surface_ingest_door(runtime);
  if (!door) return std::unexpected(engine::EngineError::SurfaceDetached{});
  auto receipt = ingest_batch(runtime, *door, std::move(batch));
  if (!receipt) return std::unexpected(engine::EngineError::Fault{std::move(receipt.error())});
  return std::move(*receipt);
}

}  // namespace ovik_kl::d2
