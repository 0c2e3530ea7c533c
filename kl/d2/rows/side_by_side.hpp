#pragma once
// Work over a long list split in ranges that run side by side: the served view's builds
// of large tables use it.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <utility>
#include <vector>

#include "kl/core/fsl/load_threads.hpp"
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

/// A stable sort of [first, last) by `less`: ranges (split as `for_ranges_side_by_side`
/// splits them for `threads`) sorted side by side, then merged pairwise, each round's
/// pairs side by side. Neighbours merge in order, so it stays stable.
template <class Iterator, class Less>
void stable_sort_side_by_side(Iterator first, Iterator last, unsigned threads, Less less) {
  const auto count = static_cast<std::size_t>(last - first);
  const std::size_t ranges = side_by_side_ranges(count, threads);
  if (ranges <= 1) {
    std::stable_sort(first, last, less);
    return;
  }
  auto bound = [&](std::size_t range) { return first + static_cast<std::ptrdiff_t>(count * range / ranges); };
  for_ranges_side_by_side(count, threads, [&](std::size_t, std::size_t begin, std::size_t end) {
    std::stable_sort(first + static_cast<std::ptrdiff_t>(begin), first + static_cast<std::ptrdiff_t>(end), less);
  });
  for (std::size_t width = 1; width < ranges; width *= 2) {
    std::vector<std::size_t> lefts;
    for (std::size_t range = 0; range + width < ranges; range += 2 * width) lefts.push_back(range);
    core::fsl::run_side_by_side(lefts.size(), [&](std::size_t pair) {
      const std::size_t left = lefts[pair];
      std::inplace_merge(bound(left), bound(left + width), bound(std::min(left + 2 * width, ranges)), less);
    });
  }
}

/// No list: what `bucket_of` gives for an item `spread_side_by_side` leaves out.
inline constexpr std::uint32_t kNoBucket = UINT32_MAX;

/// Spreads the items [0, count) over `buckets` lists, each list in item order, side by
/// side: `bucket_of(i)` names item i's list (or `kNoBucket`); `make_room(lengths)` is
/// given every list's length once all are counted; then `place(i, bucket, at)` puts item
/// i `at` places into its list. Ranges (split as `for_ranges_side_by_side` splits them
/// for `threads`) count their items of each list, then place them where the ranges
/// before them leave, so `bucket_of` is asked once an item.
template <class BucketOf, class MakeRoom, class Place>
void spread_side_by_side(std::size_t count, std::size_t buckets, unsigned threads, BucketOf&& bucket_of,
                         MakeRoom&& make_room, Place&& place) {
  std::vector<std::uint32_t> bucket(count);
  // Of each range, its items of each list, and then where they go in the list.
  std::vector<std::vector<std::size_t>> at(side_by_side_ranges(count, threads));
  for_ranges_side_by_side(count, threads, [&](std::size_t range, std::size_t begin, std::size_t end) {
    std::vector<std::size_t>& counts = at[range];
    counts.assign(buckets, 0);
    for (std::size_t i = begin; i < end; ++i) {
      bucket[i] = bucket_of(i);
      if (bucket[i] != kNoBucket) ++counts[bucket[i]];
    }
  });
  std::vector<std::size_t> lengths(buckets, 0);
  for (std::size_t b = 0; b < buckets; ++b) {
    for (std::vector<std::size_t>& counts : at) lengths[b] += std::exchange(counts[b], lengths[b]);
  }
  make_room(std::as_const(lengths));
  for_ranges_side_by_side(count, threads, [&](std::size_t range, std::size_t begin, std::size_t end) {
    std::vector<std::size_t>& next = at[range];
    for (std::size_t i = begin; i < end; ++i) {
      if (bucket[i] != kNoBucket) place(i, bucket[i], next[bucket[i]]++);
    }
  });
}

/// Where a list of rows is cut in chunks that a build keeps for the next: after a row
/// whose address hashes to one in 128. The cut follows the rows, not their places, so a
/// row added to the list or gone from it changes only the chunk it falls in. Returns
/// where each chunk starts, then the list's length (just 0 for an empty list).
std::vector<std::size_t> row_chunk_starts(std::span<const core::fsl::SharedRow> rows);

}  // namespace ovik_kl::d2
