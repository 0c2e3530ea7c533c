/*
 * Folds rows into a map from each superseded text to its `by` text, kept in order of first
 * appearance.
 */
#include "kl/d2/supersession.hpp"

namespace ovik_kl::d2 {

void SupersessionMap::put(std::string superseded, std::string by) {
  auto [slot, fresh] = position_.try_emplace(superseded, entries_.size());
  if (fresh) {
    entries_.emplace_back(std::move(superseded), std::move(by));
  } else {
    // A repeated key keeps its place and takes the newest value: a to b, then a to c, leaves one
    // entry, a to c.
    entries_[slot->second].second = std::move(by);
  }
}

std::optional<std::string_view> SupersessionMap::find(std::string_view superseded) const {
  auto found = position_.find(superseded);
  if (found == position_.end()) return std::nullopt;
  return std::string_view(entries_[found->second].second);
}

SupersessionMap supersession_map(std::span<const core::fsl::SharedRow> rows) {
  SupersessionMap map;
  for (const core::fsl::SharedRow& row : rows) {
    const boost::json::value* voided = row->if_contains("voided");
    // Only a boolean true skips the row; an entry made by an earlier row stays.
    if (voided && voided->is_bool() && voided->get_bool()) continue;
    std::string superseded = core::fsl::row_field_text(*row, "superseded");
    if (superseded.empty()) continue;
    map.put(std::move(superseded), core::fsl::row_field_text(*row, "by"));
  }
  return map;
}

}  // namespace ovik_kl::d2
