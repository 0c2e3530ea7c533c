#pragma once
// What a surface keeps between two builds of its served view, so that a build after new
// rows does again only what they touch where that is the costly part: the entity claims
// in key order, and each commitment with the claims it was assembled from.

#include <cstdint>
#include <mutex>
#include <vector>

#include "kl/core/fsl/row.hpp"
#include "kl/d2/commitments/commitment_groups.hpp"
#include "kl/d2/served/surface_state.hpp"

namespace ovik_kl::d2 {

class ProjectionMemo {
 public:
  /// Held by the build that uses the memo; a build that finds it held goes without.
  std::mutex& lock() { return lock_; }

  /// The table's rows by `_key` in UTF-16 order, as `surface_rows_by_key` gives them:
  /// only the keys the table took since the last call are sorted, then merged in. The
  /// table is one of the state's keyed members, which only ever take keys.
  std::vector<core::fsl::SharedRow> rows_by_key(const SurfaceRows& table);

  CommitmentMemo& commitments() { return commitments_; }

 private:
  std::mutex lock_;
  const SurfaceRows* table_ = nullptr;
  std::vector<std::uint32_t> order_;  // places in the table's entries, in key order
  CommitmentMemo commitments_;
};

/// How one build of the served view runs.
struct ProjectionOptions {
  /// 0: one per CPU this process may run on.
  unsigned threads = 0;
  /// None: everything is built afresh.
  ProjectionMemo* memo = nullptr;
};

}  // namespace ovik_kl::d2
