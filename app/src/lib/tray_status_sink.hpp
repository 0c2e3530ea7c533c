#pragma once
// What the sources' tray feed hands the tray: what the runner is doing now, the list of
// sources it worked that out from, and the pending-reveal flag read with it. The tray
// sits above the sources and implements this; the feed never reaches the tray itself.

#include <span>

#include "connectors/runner/source_state.hpp"

namespace zelto::lib {

/// What the runner is doing, as the tray shows it.
enum class TrayActivity {
  /// No source has a run in flight.
  idle,
  /// The first running source (in list order) runs for any reason but first-build or retry.
  syncing,
  /// That run is a first build or a retry.
  building,
};

class TrayStatusSink {
 public:
  virtual ~TrayStatusSink() = default;
  /// Called after every change of the runner's list (and once at start), from the feed's
  /// task; `reveal_pending` is the flag read at the last change of activity.
  virtual void apply_sources(TrayActivity activity, std::span<const runner::SourceState> sources,
                             bool reveal_pending) = 0;
};

}  // namespace zelto::lib
