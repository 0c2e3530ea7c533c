#include "kl/d2/served/served_access.hpp"

#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "kl/d2/intake/delivery.hpp"
#include "kl/d2/served/surface.hpp"
#include "kl/js/fault.hpp"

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

namespace {

void blank_raw_texts(ServedView& view) {
  for (SurfaceProspect& prospect : view.prospects) {
    for (SurfaceArtifact& artifact : prospect.artifacts) {
      // Released, not only emptied: a held view keeps no mail text's room.
      std::string().swap(artifact.raw_content);
    }
  }
}

}  // namespace

std::expected<EngineView, EngineError> served_view(core::KlRuntime& runtime, ServedParts parts) {
  auto view = served_projection(runtime, parts);
  if (!view) return std::unexpected(std::move(view.error()));
  blank_raw_texts(*view);
  // The conflicts are read from the ledger, not the surface state: outside its lock.
  return EngineView{std::move(*view), list_conflicts(runtime)};
}

std::expected<std::shared_ptr<const HeldView>, EngineError> hold_served_view(core::KlRuntime& runtime) {
  std::shared_ptr<D2Surface> surface = runtime.surface;
  if (!surface) return std::unexpected(EngineError{EngineError::SurfaceDetached{}});
  auto held = std::make_shared<HeldView>();
  held->rows = runtime.log->count();
  surface->with_state([&](const SurfaceState& state) {
    held->view.view = build_served_projection(
        state, runtime, ProjectionOptions{0, &surface->projection_memo(), ServedParts::all(), false});
    // Each entry was read from the current row under its id, which the state still holds.
    for (const SurfaceProspect& prospect : held->view.view.prospects) {
      for (const SurfaceArtifact& artifact : prospect.artifacts) {
        const core::fsl::SharedRow* row = state.artifacts.find(artifact.id);
        if (row == nullptr) throw InternalFault("a served artifact has no current row: " + artifact.id);
        held->artifact_rows.push_back(*row);
      }
    }
  });
  blank_raw_texts(held->view.view);
  held->view.conflicts = list_conflicts(runtime);
  {
    // The memo reads its commitments from the held view instead of keeping a second copy
    // of each; a build that holds the memo now made another answer, and the memo keeps its own.
    ProjectionMemo& memo = surface->projection_memo();
    std::unique_lock<std::mutex> memo_lock(memo.lock(), std::try_to_lock);
    if (memo_lock.owns_lock()) {
      memo.commitments().share_answer(
          std::shared_ptr<const std::vector<Commitment>>(held, &held->view.view.commitments));
    }
  }
  return held;
}

std::string_view artifact_row_text(const core::fsl::StoredRow& row, std::string& scratch) {
  js::ValueView text = row.if_contains("raw_content");
  if (text && text->is_string()) return text->get_string();
  scratch = core::fsl::row_field_text(row, "raw_content");
  return scratch;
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

std::expected<SearchResult, EngineError> served_search(const HeldView& held, std::string_view query,
                                                       std::optional<std::uint64_t> limit) {
  if (query.empty()) return std::unexpected(EngineError{EngineError::InvalidArgument{"query", ""}});
  const ArtifactRawText raw_text = [&held](std::size_t artifact, std::string& scratch) {
    return artifact_row_text(*held.artifact_rows[artifact], scratch);
  };
  return search_served_projection(held.view.view, query, limit.value_or(kDefaultSearchLimit), raw_text);
}

std::expected<ArtifactSource, EngineError> served_source(const HeldView& held, const core::fsl::FslIndex& index,
                                                         std::string_view artifact_ref) {
  std::size_t place = 0;
  for (const SurfaceProspect& prospect : held.view.view.prospects) {
    for (const SurfaceArtifact& artifact : prospect.artifacts) {
      if (artifact.id == artifact_ref) {
        ArtifactSource source{artifact, artifact_envelope(index, artifact.id),
                              delivery_of_artifact(index, artifact.id)};
        std::string scratch;
        source.artifact.raw_content = std::string(artifact_row_text(*held.artifact_rows[place], scratch));
        return source;
      }
      ++place;
    }
  }
  return std::unexpected(EngineError{EngineError::NoArtifact{std::string(artifact_ref)}});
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
