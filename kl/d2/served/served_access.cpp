#include "kl/d2/served/served_access.hpp"

#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "kl/d2/intake/delivery.hpp"
#include "kl/d2/rows/side_by_side.hpp"
#include "kl/d2/served/surface.hpp"
#include "kl/js/fault.hpp"

namespace ovik_kl::d2 {

using engine::EngineError;

namespace {

std::expected<ServedView, EngineError> projection(core::KlRuntime& runtime, ServedParts parts, bool raw_texts) {
  // A reference of our own: the handle stays alive for the build even if a re-attach
  // replaced it meanwhile.
  std::shared_ptr<D2Surface> surface = runtime.surface;
  if (!surface) return std::unexpected(EngineError{EngineError::SurfaceDetached{}});
  return surface->with_state([&](const SurfaceState& state) {
    ProjectionOptions options{0, &surface->projection_memo(), parts};
    options.raw_texts = raw_texts;
    return build_served_projection(state, runtime, options);
  });
}

}  // namespace

std::expected<ServedView, EngineError> served_projection(core::KlRuntime& runtime, ServedParts parts) {
  return projection(runtime, parts, true);
}

std::expected<EngineView, EngineError> served_view(core::KlRuntime& runtime, ServedParts parts) {
  // The raw texts are left out as the view is built instead of copied in and dropped.
  auto view = projection(runtime, parts, false);
  if (!view) return std::unexpected(std::move(view.error()));
  // The conflicts are read from the ledger, not the surface state: outside its lock.
  return EngineView{std::move(*view), list_conflicts(runtime)};
}

std::expected<std::shared_ptr<const HeldView>, EngineError> hold_served_view(core::KlRuntime& runtime) {
  std::shared_ptr<D2Surface> surface = runtime.surface;
  if (!surface) return std::unexpected(EngineError{EngineError::SurfaceDetached{}});
  auto held = std::make_shared<HeldView>();
  held->rows = runtime.log->count();
  surface->with_state([&](const SurfaceState& state) {
    ProjectionOptions options{0, &surface->projection_memo()};
    // A held view serves each mail's text from its row: the texts are left out.
    options.raw_texts = false;
    held->view.view = build_served_projection(state, runtime, options);
    // Each entry was read from the current row under its id, which the state still holds.
    // Each look-up reads a key in its row, wherever the ledger put it: side by side.
    std::vector<const SurfaceArtifact*> artifacts;
    for (const SurfaceProspect& prospect : held->view.view.prospects) {
      for (const SurfaceArtifact& artifact : prospect.artifacts) artifacts.push_back(&artifact);
    }
    held->artifact_rows.resize(artifacts.size());
    for_ranges_side_by_side(artifacts.size(), 0, [&](std::size_t, std::size_t begin, std::size_t end) {
      for (std::size_t i = begin; i < end; ++i) {
        const core::fsl::SharedRow* row = state.artifacts.find(artifacts[i]->id);
        if (row == nullptr) throw InternalFault("a served artifact has no current row: " + artifacts[i]->id);
        held->artifact_rows[i] = *row;
      }
    });
  });
  held->view.conflicts = list_conflicts(runtime);
  return held;
}

void share_held_commitments(core::KlRuntime& runtime, const std::shared_ptr<const HeldView>& held) {
  std::shared_ptr<D2Surface> surface = runtime.surface;
  if (!surface || !held) return;
  // A build that holds the memo makes another answer, and the memo keeps its own; the
  // memo tells an answer of a build before its last from the last one's.
  ProjectionMemo& memo = surface->projection_memo();
  std::unique_lock<std::mutex> memo_lock(memo.lock(), std::try_to_lock);
  if (memo_lock.owns_lock()) {
    memo.commitments().share_answer(std::shared_ptr<const std::vector<Commitment>>(held, &held->view.view.commitments));
  }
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
