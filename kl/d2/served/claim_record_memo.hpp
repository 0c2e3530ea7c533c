#pragma once
// What the builds of the served view keep of the claim records they made: the records in
// chunks, each with the rows it was made from, so that a build after new rows makes again
// only the chunks whose rows, term weights, projects or requesters changed and shares
// the rest with the views before it; and the live claims' term table, tallied from each
// chunk's share.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <unordered_map>
#include <vector>

#include "kl/core/fsl/row.hpp"
#include "kl/d2/served/claim_term_tally.hpp"
#include "kl/d2/served/served_view.hpp"

namespace ovik_kl::d2 {

struct ClaimRecordMemo {
  struct Chunk {
    /// The live claims the records were made from, in the view's order.
    std::vector<core::fsl::SharedRow> rows;
    std::shared_ptr<const std::vector<SurfaceClaim>> records;
    /// The chunk's share of the term table, as the tally holds it.
    std::shared_ptr<const TermShares> terms;
  };
  /// Each chunk of the last build under the address of its first row. A row's address
  /// names it for as long as the ledger that holds it, which outlives the memo.
  std::unordered_map<const core::fsl::StoredRow*, Chunk> chunks;
  /// The surface state's change counts of the project markers and the claims' links at
  /// the last build: while they stand, every claim's project does.
  std::uint64_t project_changes = 0;
  std::uint64_t link_changes = 0;
  /// How many ledger rows the last build had seen: a dispatch trace among the rows after
  /// them may change the requester of a claim made before.
  std::size_t rows_seen = 0;
  /// The shares of exactly the chunks above.
  ClaimTermTally term_tally;
  /// Whether the chunks and the tally are those of one build that ran to its end: one
  /// that stopped midway leaves the memo to start over.
  bool whole = true;
};

}  // namespace ovik_kl::d2
