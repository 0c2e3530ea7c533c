#include "kl/engine/program_runs.hpp"

#include <memory>

#include "kl/core/boot.hpp"
#include "kl/d2/served/project_readers.hpp"
#include "kl/d2/served/served_claims.hpp"
#include "kl/d2/served/surface.hpp"

namespace ovik_kl::engine {

std::expected<ProgramRuns, EngineError> served_program_runs(const core::KlRuntime& runtime) {
  // A reference of our own: the handle stays alive for the read even if a re-attach
  // replaced it meanwhile.
  std::shared_ptr<d2::D2Surface> surface = runtime.surface;
  if (!surface) return std::unexpected(EngineError{EngineError::SurfaceDetached{}});
  return surface->with_state([](const d2::SurfaceState& state) {
    // The projects' half of the claims' base: the records, the claims' links to them and
    // which of them are live; the live claims it leaves out are what the counts read.
    d2::ServedClaimsBase base;
    d2::fill_served_projects(state, base);
    ProgramRuns runs;
    runs.programs = d2::serve_projects(d2::live_project_records(base), {}, {});
    runs.backfill_runs = d2::serve_backfill_runs(d2::surface_rows_by_key(state.project_backfill_runs));
    return std::expected<ProgramRuns, EngineError>(std::move(runs));
  });
}

}  // namespace ovik_kl::engine
