#pragma once
// The knowledge layer's close waits on the real source runner through this adapter: its
// sources lock is the runner's registration gate, and a run is in flight while a run
// task of the runner is alive.

#include <memory>

#include "app/src/kl/kl_stop.hpp"
#include "connectors/runner/runner.hpp"

namespace zelto::sources {

/// `pass_sources_lock` takes the registration gate for writing and lets it go;
/// `run_in_flight` is `runs_in_flight() > 0`; `in_flight_changes` is the runner's count of
/// run tasks starting and ending. Holds the runner.
std::shared_ptr<kl::RunnerRunWatch> runner_run_watch(std::shared_ptr<runner::Runner> runner);

}  // namespace zelto::sources
