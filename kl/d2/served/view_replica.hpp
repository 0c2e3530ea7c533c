#pragma once
// The view replica: a read-only runtime over the engine's ledger that the served reads
// are built from outside the engine lock. Its log holds the live log's rows (shared, never
// copied: a row does not change once appended) with an index and a surface state of its
// own, built the way the surface attach builds them (its first surface state is the live
// one, handed over) and then fed the rows it takes the way the append subscriber feeds
// the live state. A read takes, under the engine lock,
// only the rows appended since the last take (pointer copies); it files them and builds
// its answer under the replica's own lock, so a writer waits for the copy, never for a
// build.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "kl/core/boot.hpp"
#include "kl/core/fsl/row.hpp"
#include "kl/d2/served/surface_state.hpp"

namespace ovik_kl::d2 {

class D2Surface;

/// What a read takes from the live runtime under the engine lock.
struct ReplicaTake {
  /// The live rows the replica does not hold yet, oldest first.
  std::vector<core::fsl::SharedRow> rows;
  bool surface_attached = false;
  /// For the replica's first take only: what its runtime is made with, and the live
  /// surface's state of the taken rows, handed over (the live runtime's own served reads
  /// file it afresh should they come).
  std::optional<core::T0Boot> t0_boot;
  std::string path;
  std::optional<SurfaceState> state;
};

/// Not thread-safe: its owner serialises the reads on a lock of its own.
class ViewReplica {
 public:
  ViewReplica();
  ~ViewReplica();
  ViewReplica(const ViewReplica&) = delete;
  ViewReplica& operator=(const ViewReplica&) = delete;

  /// Under the engine lock: what the replica lacks of `live`, in time linear in the rows
  /// appended since the last take.
  ReplicaTake take(const core::KlRuntime& live) const;

  /// Outside the engine lock: files the taken rows and gives the runtime the served reads
  /// are built from, holding exactly the live rows at the take, with a surface when the
  /// live runtime had one. It never writes and has no clock, model or follow-up state.
  core::KlRuntime& catch_up(ReplicaTake taken);

 private:
  std::unique_ptr<core::KlRuntime> runtime_;
  std::shared_ptr<D2Surface> surface_;
};

}  // namespace ovik_kl::d2
