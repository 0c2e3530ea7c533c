#include "kl/d2/served/projection_memo.hpp"

#include <algorithm>
#include <iterator>

#include "kl/js/utf16.hpp"

namespace ovik_kl::d2 {

std::vector<core::fsl::SharedRow> ProjectionMemo::rows_by_key(const SurfaceRows& table) {
  const auto& entries = table.entries();
  if (table_ != &table || entries.size() < order_.size()) {
    table_ = &table;
    order_.clear();
  }
  auto key_less = [&entries](std::uint32_t a, std::uint32_t b) { return js::js_less(entries[a].first, entries[b].first); };
  const std::size_t sorted = order_.size();
  for (std::size_t place = sorted; place < entries.size(); ++place) order_.push_back(static_cast<std::uint32_t>(place));
  // Keys are distinct, so any sort of them is the stable one.
  std::sort(order_.begin() + static_cast<std::ptrdiff_t>(sorted), order_.end(), key_less);
  std::inplace_merge(order_.begin(), order_.begin() + static_cast<std::ptrdiff_t>(sorted), order_.end(), key_less);

  std::vector<core::fsl::SharedRow> rows;
  rows.reserve(order_.size());
  for (std::uint32_t place : order_) rows.push_back(entries[place].second);
  return rows;
}

}  // namespace ovik_kl::d2
