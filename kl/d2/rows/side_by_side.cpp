/*
 * Cuts a list into ranges for threads, or into chunks that follow the rows' addresses. The range
 * count depends only on the item and thread counts, so templates that compute the same bounds
 * agree with the ranges run here.
 */
#include "kl/d2/rows/side_by_side.hpp"

#include <algorithm>

#include "kl/core/fsl/load_threads.hpp"

namespace ovik_kl::d2 {

namespace {

// Fewer items than this on a range cost more to hand to a thread than to do here.
constexpr std::size_t kShortestRange = 256;

}  // namespace

std::size_t side_by_side_ranges(std::size_t count, unsigned threads) {
  if (count == 0) return 0;
  // 1000 items allow at most 3 ranges, and fewer than 512 stay in one.
  const std::size_t most = std::max<std::size_t>(1, count / kShortestRange);
  return std::clamp<std::size_t>(core::fsl::load_threads(threads), 1, most);
}

std::vector<std::size_t> row_chunk_starts(std::span<const core::fsl::SharedRow> rows) {
  auto ends_after = [](const core::fsl::StoredRow* row) {
    // The multiplication spreads the address into the high bits; the top seven are all zero for
    // about one row in 128.
    const auto mixed = static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(row)) * 0x9E3779B97F4A7C15ull;
    return (mixed >> 57) == 0;
  };
  std::vector<std::size_t> starts;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    if (i == 0 || ends_after(rows[i - 1].get())) starts.push_back(i);
  }
  starts.push_back(rows.size());
  return starts;
}

std::size_t for_ranges_side_by_side(std::size_t count, unsigned threads,
                                    const std::function<void(std::size_t, std::size_t, std::size_t)>& task) {
  const std::size_t ranges = side_by_side_ranges(count, threads);
  // 1000 items in 3 ranges give the bounds 0, 333, 666 and 1000, without gap or overlap. With no
  // ranges it is not called, so nothing divides by zero.
  auto bounds = [&](std::size_t range) { return count * range / ranges; };
  if (ranges == 1) {
    task(0, 0, count);
  } else if (ranges > 1) {
    core::fsl::run_side_by_side(ranges, [&](std::size_t range) { task(range, bounds(range), bounds(range + 1)); });
  }
  return ranges;
}

}  // namespace ovik_kl::d2
