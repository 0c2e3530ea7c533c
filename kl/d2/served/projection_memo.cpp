#include "kl/d2/served/projection_memo.hpp"

#include <algorithm>
#include <compare>
#include <iterator>
#include <span>
#include <type_traits>

#include "kl/core/fsl/load_threads.hpp"
#include "kl/d2/rows/side_by_side.hpp"
#include "kl/d2/served/claim_record_memo.hpp"
#include "kl/d2/served/key_sort.hpp"
#include "kl/js/collate.hpp"
#include "kl/js/utf16.hpp"

namespace ovik_kl::d2 {

namespace {

/// Merges the sorted places [middle, end) into the sorted places before them, each after
/// the equal places kept, as `std::inplace_merge` does. A few new places among many are
/// each placed by a binary search: the keys compared are then a few per new place instead
/// of every kept one, each compare a read of a key wherever its row lies.
template <class Less>
void merge_new_places(std::vector<std::uint32_t>& places, std::size_t middle, Less less) {
  const std::size_t added = places.size() - middle;
  if (added == 0 || middle == 0) return;
  std::size_t searched = 1;
  for (std::size_t left = middle; left > 1; left /= 2) ++searched;
  if (added * searched >= middle) {
    std::inplace_merge(places.begin(), places.begin() + static_cast<std::ptrdiff_t>(middle), places.end(), less);
    return;
  }
  std::vector<std::uint32_t> merged;
  merged.reserve(places.size());
  auto kept = places.begin();
  const auto kept_end = places.begin() + static_cast<std::ptrdiff_t>(middle);
  for (auto place = kept_end; place != places.end(); ++place) {
    const auto after = std::upper_bound(kept, kept_end, *place, less);
    merged.insert(merged.end(), kept, after);
    merged.push_back(*place);
    kept = after;
  }
  merged.insert(merged.end(), kept, kept_end);
  places = std::move(merged);
}

/// UTF-16 order of two keys.
struct KeyLess {
  bool operator()(std::string_view a, std::string_view b) const { return js::js_less(a, b); }
};
constexpr KeyLess key_less;

/// The kept order brought up to date: the places the table took since are sorted stably
/// by `less` and merged in after the equal places kept, which is where a stable sort of
/// every place in table order puts them.
template <class Less>
void update_places(const SurfaceRows& table, std::vector<std::uint32_t>& places, Less less) {
  const auto& entries = table.entries();
  if (entries.size() < places.size()) places.clear();
  auto key_less = [&](std::uint32_t a, std::uint32_t b) { return less(entries[a].first, entries[b].first); };
  const std::size_t sorted = places.size();
  for (std::size_t place = sorted; place < entries.size(); ++place) places.push_back(static_cast<std::uint32_t>(place));
  const auto middle = places.begin() + static_cast<std::ptrdiff_t>(sorted);
  if constexpr (std::is_same_v<Less, KeyLess>) {
    sort_places_by_key(table, std::span<std::uint32_t>(middle, places.end()), 0);
  } else {
    stable_sort_side_by_side(middle, places.end(), 0, key_less);  // 0: one range per CPU
  }
  merge_new_places(places, sorted, key_less);
}

/// The rows at the places, in their order. Each copy counts a reference in the row, which
/// sits wherever the ledger put it: at a million rows a miss in memory each, so the copies
/// are made in ranges side by side.
std::vector<core::fsl::SharedRow> rows_at(const SurfaceRows& table, std::span<const std::uint32_t> places) {
  const auto& entries = table.entries();
  std::vector<core::fsl::SharedRow> rows(places.size());
  for_ranges_side_by_side(places.size(), 0, [&](std::size_t, std::size_t begin, std::size_t end) {
    for (std::size_t i = begin; i < end; ++i) rows[i] = entries[places[i]].second;
  });
  return rows;
}

template <class Less>
std::vector<core::fsl::SharedRow> rows_in_order(const SurfaceRows& table, std::vector<std::uint32_t>& places,
                                                Less less) {
  update_places(table, places, less);
  return rows_at(table, places);
}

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

std::vector<core::fsl::SharedRow> ProjectionMemo::kept_rows_by_key(
    const SurfaceRows& table, const std::function<bool(core::fsl::RowView)>& keep) {
  KeyOrder& order = order_of(table, false);
  update_places(table, order.places, key_less);
  const auto& entries = table.entries();
  if (order.asked.size() > entries.size()) {
    order.asked.clear();
    order.kept.clear();
  }
  order.asked.resize(entries.size());
  order.kept.resize(entries.size(), 0);
  // A place asked of before holds the same row unless a newer row took its key.
  for_ranges_side_by_side(entries.size(), 0, [&](std::size_t, std::size_t begin, std::size_t end) {
    for (std::size_t place = begin; place < end; ++place) {
      const core::fsl::SharedRow& row = entries[place].second;
      if (order.asked[place] == row) continue;
      order.asked[place] = row;
      order.kept[place] = keep(*row) ? 1 : 0;
    }
  });
  std::vector<std::uint32_t> kept;
  kept.reserve(order.places.size());
  for (std::uint32_t place : order.places) {
    if (order.kept[place] != 0) kept.push_back(place);
  }
  return rows_at(table, kept);
}

std::vector<core::fsl::SharedRow> ProjectionMemo::rows_by_key_collated(const SurfaceRows& table) {
  return rows_in_order(table, order_of(table, true).places, [](std::string_view a, std::string_view b) {
    return js::root_collator_compare(a, b) == std::weak_ordering::less;
  });
}

}  // namespace ovik_kl::d2
