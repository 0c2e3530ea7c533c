#pragma once
// What a program's tracking compares before and after its act: the served programs and
// the backfill runs, read from the surface state as the projects part of the view
// serves them, without building a view. The part also counts each program's facts, which
// reads every live claim of the ledger; these records leave the counts at 0.

#include <expected>
#include <vector>

#include "kl/d2/served/served_view.hpp"
#include "kl/runtime/errors.hpp"

namespace ovik_kl::core {
struct KlRuntime;
}  // namespace ovik_kl::core

namespace ovik_kl::engine {

struct ProgramRuns {
  /// The view's `projects`, in its order, with `claim_count` and `linked_count` 0.
  std::vector<d2::SurfaceProject> programs;
  /// The view's `backfillRuns`, in its order.
  std::vector<d2::SurfaceProjectBackfillRun> backfill_runs;
};

/// The runtime's programs and backfill runs; the caller holds the engine lock.
/// `SurfaceDetached` without a surface.
std::expected<ProgramRuns, EngineError> served_program_runs(const core::KlRuntime& runtime);

}  // namespace ovik_kl::engine
