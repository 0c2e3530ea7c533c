#pragma once
// What the engine asks of the attached surface: its ingest door and the door's batch,
// and the served reads as the engine answers them: the view (without raw mail texts, with
// the refine conflicts that still need attention), the search and one artifact's
// source. A view is built from the surface state under the surface's read lock, from a
// runtime no one appends to meanwhile: the engine's view replica, which builds the held
// view once per ledger position for every reader to share, or the live runtime under the
// engine lock for a process that reads once and ends. The caller has checked that the
// engine is not stopped.

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kl/core/boot.hpp"
#include "kl/core/fsl/index.hpp"
#include "kl/core/fsl/row.hpp"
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

/// The served view of one ledger position as the engine holds it for every reader until
/// the ledger moves on: the whole view with the raw mail texts left out, and beside each
/// artifact the ledger row it was read from, whose text a search or a source reads in
/// place. The rows are the ledger's own, shared: holding the view costs its records, not
/// a second copy of the mail. Never changed once built, so readers share it outside
/// every lock.
struct HeldView {
  /// The ledger's row count at the build: the view answers every read that began when
  /// the ledger held at most these rows.
  std::uint64_t rows = 0;
  /// Every prospect artifact's `raw_content` is "".
  EngineView view;
  /// One per artifact of `view.prospects`, prospect by prospect in their order: the
  /// current artifact row its entry was read from.
  std::vector<core::fsl::SharedRow> artifact_rows;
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

/// The whole view of the runtime's rows to hold, with its artifacts' rows; SurfaceDetached
/// without a surface. A build after new rows keeps, through the surface's memo, what they
/// did not touch.
/// The memo still keeps its own copy of the view's commitments (`share_held_commitments`).
std::expected<std::shared_ptr<const HeldView>, engine::EngineError> hold_served_view(core::KlRuntime& runtime);

/// Has the surface's memo read its commitments from `held`, a view `hold_served_view` built
/// from the runtime, instead of keeping a second copy of each, which is freed here: at a
/// large ledger a good part of a first build's time, which no reader need wait for. Does
/// nothing once a later build used the memo, or while one holds it.
void share_held_commitments(core::KlRuntime& runtime, const std::shared_ptr<const HeldView>& held);

/// An empty query (not trimmed: one space is searched) is InvalidArgument on "query";
/// then SurfaceDetached; without a limit at most 50 hits.
std::expected<SearchResult, engine::EngineError> served_search(core::KlRuntime& runtime, std::string_view query,
                                                               std::optional<std::uint64_t> limit);
/// The same search over a held view, each artifact's text read from its row: the hits of
/// a fresh view of the same rows. Only the empty query is refused.
std::expected<SearchResult, engine::EngineError> served_search(const HeldView& held, std::string_view query,
                                                               std::optional<std::uint64_t> limit);

/// SurfaceDetached; then NoArtifact carrying the ref unchanged when no prospect lists it.
std::expected<ArtifactSource, engine::EngineError> served_source(core::KlRuntime& runtime,
                                                                 std::string_view artifact_ref);
/// The same source over a held view: the entry and its text from the view and its row,
/// the envelope and the other arrivals from `index` (the ledger's, at the view's rows or
/// after). NoArtifact carrying the ref unchanged when no prospect lists it.
std::expected<ArtifactSource, engine::EngineError> served_source(const HeldView& held,
                                                                 const core::fsl::FslIndex& index,
                                                                 std::string_view artifact_ref);

/// The artifact row's mail text as the view's entry reads it (its text reading of
/// `raw_content`): the row's own bytes when the field is a text, else made in `scratch`.
std::string_view artifact_row_text(const core::fsl::StoredRow& row, std::string& scratch);

/// The engine operation's body, under the engine lock: refuses a keyless engine and one
/// without a surface whose follow-up hook is the ingest door, then runs the batch; the
/// door's failure text becomes `Fault`.
std::expected<IngestReceipt, engine::EngineError> run_ingest_batch(core::KlRuntime& runtime,
                                                                   const std::shared_ptr<ai::ModelClient>& model,
                                                                   IngestBatch batch);

/// The surface's ingest door, when its follow-up hook is one.
std::shared_ptr<IngestDoor> surface_ingest_door(const core::KlRuntime& runtime);

}  // namespace ovik_kl::d2
