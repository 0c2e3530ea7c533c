#pragma once
// Work over a long list split in ranges that run side by side: the served view's builds
// of large tables use it.

#include <cstddef>
#include <functional>
#include <span>
#include <vector>

#include "kl/core/fsl/row.hpp"

namespace ovik_kl::d2 {

/// Splits [0, count) in at most `threads` ranges (0: one per CPU this process may run
/// on, as a load uses them) of nearly equal length, in order, and
/// runs `task(range, begin, end)` for each side by side (all on the calling thread when
/// `threads` is 1 or the list is short). The ranges' places are 0, 1, ... in list
/// order; the first exception a task threw is rethrown once all have ended.
/// Returns the number of ranges.
std::size_t for_ranges_side_by_side(std::size_t count, unsigned threads,
                                    const std::function<void(std::size_t range, std::size_t begin, std::size_t end)>& task);

/// The number of ranges `for_ranges_side_by_side` splits `count` items in.
std::size_t side_by_side_ranges(std::size_t count, unsigned threads);

/// Tasks that are not ranges of one list run through `core::fsl::run_side_by_side`.

/// Where a list of rows is cut in chunks that a build keeps for the next: after a row
/// whose address hashes to one in 128. The cut follows the rows, not their places, so a
/// row added to the list or gone from it changes only the chunk it falls in. Returns
/// where each chunk starts, then the list's length (just 0 for an empty list).
std::vector<std::size_t> row_chunk_starts(std::span<const core::fsl::SharedRow> rows);

}  // namespace ovik_kl::d2
