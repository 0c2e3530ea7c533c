#include "kl/d2/served/projection_memo.hpp"

#include <algorithm>
#include <compare>
#include <iterator>

#include "kl/core/fsl/load_threads.hpp"
#include "kl/d2/rows/side_by_side.hpp"
#include "kl/d2/served/claim_record_memo.hpp"
#include "kl/js/collate.hpp"
#include "kl/js/utf16.hpp"

namespace ovik_kl::d2 {

namespace {

/// A stable sort of [first, last) in ranges sorted side by side, then merged pairwise,
/// each round's pairs side by side: neighbours merge in order, so it stays stable.
template <class Less>
void stable_sort_side_by_side(std::vector<std::uint32_t>::iterator first, std::vector<std::uint32_t>::iterator last,
                              Less less) {
  const auto count = static_cast<std::size_t>(last - first);
  constexpr unsigned threads = 0;  // one per CPU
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

/// The table's rows in the kept order, brought up to date: the places the table took
/// since are sorted stably by `less` and merged in after the equal places kept, which is
/// where a stable sort of every place in table order puts them.
template <class Less>
std::vector<core::fsl::SharedRow> rows_in_order(const SurfaceRows& table, std::vector<std::uint32_t>& places,
                                                Less less) {
  const auto& entries = table.entries();
  if (entries.size() < places.size()) places.clear();
  auto key_less = [&](std::uint32_t a, std::uint32_t b) { return less(entries[a].first, entries[b].first); };
  const std::size_t sorted = places.size();
  for (std::size_t place = sorted; place < entries.size(); ++place) places.push_back(static_cast<std::uint32_t>(place));
  const auto middle = places.begin() + static_cast<std::ptrdiff_t>(sorted);
  stable_sort_side_by_side(middle, places.end(), key_less);
  std::inplace_merge(places.begin(), middle, places.end(), key_less);

  // Each copy counts a reference in the row, which sits wherever the ledger put it: at a
  // million rows a miss in memory each, so the copies are made in ranges side by side.
  std::vector<core::fsl::SharedRow> rows(places.size());
  for_ranges_side_by_side(places.size(), 0, [&](std::size_t, std::size_t begin, std::size_t end) {
    for (std::size_t i = begin; i < end; ++i) rows[i] = entries[places[i]].second;
  });
  return rows;
}

/// UTF-16 order of two keys.
bool key_less(std::string_view a, std::string_view b) { return js::js_less(a, b); }

}  // namespace

std::vector<core::fsl::SharedRow> rows_by_key_side_by_side(const SurfaceRows& table) {
  std::vector<std::uint32_t> places;
  return rows_in_order(table, places, key_less);
}

ProjectionMemo::ProjectionMemo() : claim_records_(std::make_unique<ClaimRecordMemo>()) {}
ProjectionMemo::~ProjectionMemo() = default;

ProjectionMemo::KeyOrder& ProjectionMemo::order_of(const SurfaceRows& table, bool collated) {
  std::lock_guard lock(orders_lock_);
  return (collated ? collated_ : by_key_)[&table];
}

std::vector<core::fsl::SharedRow> ProjectionMemo::rows_by_key(const SurfaceRows& table) {
  return rows_in_order(table, order_of(table, false).places, key_less);
}

std::vector<core::fsl::SharedRow> ProjectionMemo::rows_by_key_collated(const SurfaceRows& table) {
  return rows_in_order(table, order_of(table, true).places, [](std::string_view a, std::string_view b) {
    return js::root_collator_compare(a, b) == std::weak_ordering::less;
  });
}

}  // namespace ovik_kl::d2
