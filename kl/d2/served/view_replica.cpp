#include "kl/d2/served/view_replica.hpp"

#include <utility>
#include <vector>

#include "kl/core/fsl/index.hpp"
#include "kl/core/fsl/log.hpp"
#include "kl/d2/rows/follow_up_hook.hpp"
#include "kl/d2/served/surface.hpp"
#include "kl/js/fault.hpp"

namespace ovik_kl::d2 {

namespace fsl = core::fsl;

namespace {

// The served reads never ask the time, so the replica keeps no clock: a read that began
// to ask would fail here instead of reading a time of its own beside the engine's.
js::EpochMs no_replica_clock() {
  throw InternalFault("the view replica has no clock: served reads never ask the time");
}

}  // namespace

ViewReplica::ViewReplica() = default;
ViewReplica::~ViewReplica() = default;

ReplicaTake ViewReplica::take(const core::KlRuntime& live) const {
  const std::vector<fsl::SharedRow>& rows = live.log->rows();
  const std::size_t held = runtime_ ? runtime_->log->rows().size() : 0;
  if (held > rows.size()) throw InternalFault("the view replica holds rows the ledger does not");
  ReplicaTake taken;
  taken.rows.assign(rows.begin() + static_cast<std::ptrdiff_t>(held), rows.end());
  taken.surface_attached = live.surface != nullptr;
  if (!runtime_) {
    taken.t0_boot = live.t0_boot;
    taken.path = live.log->path();
    // The live state holds exactly the rows taken: the subscriber filed each inside its
    // append. Handing it over spares filing the whole ledger again.
    if (live.surface) taken.state = live.surface->hand_over_state();
  }
  return taken;
}

core::KlRuntime& ViewReplica::catch_up(ReplicaTake taken) {
  if (runtime_) {
    runtime_->log->adopt(taken.rows);
  } else {
    fsl::OpenedLedger opened;
    opened.path = std::move(taken.path);
    opened.count = taken.rows.size();
    if (!taken.rows.empty()) opened.last_hash = std::string(fsl::row_hash_field(*taken.rows.back()));
    opened.rows = std::move(taken.rows);
    // The index is filed aside while the reads begin: those that ask for it wait, the
    // others (and the surface state, when it was not handed over) read the rows beside it.
    opened.index_aside = true;
    auto log = std::make_unique<fsl::FslLog>(std::move(opened));
    std::optional<SurfaceState> state = std::move(taken.state);
    if (!state) state = surface_state_of_rows(log->rows());
    surface_ = std::make_shared<D2Surface>(no_follow_up(), follow_ledger_state(*log, std::move(*state)));
    runtime_ = std::make_unique<core::KlRuntime>(std::move(log), std::move(*taken.t0_boot), no_replica_clock, nullptr);
  }
  runtime_->surface = taken.surface_attached ? surface_ : nullptr;
  return *runtime_;
}

}  // namespace ovik_kl::d2
