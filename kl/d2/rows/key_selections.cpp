/*
 * Narrows lists of keys by what is stored under them, keeping the order of the input. Neither
 * function changes the index or the map it reads.
 */
#include "kl/d2/rows/key_selections.hpp"

namespace ovik_kl::d2 {

std::vector<std::string> keys_with_counterparty(std::span<const std::string> keys, const core::fsl::FslIndex& index,
                                                const RowCounterparty& counterparty, std::string_view party) {
  std::vector<std::string> out;
  for (const std::string& key : keys) {
    // The newest row is the last one, and `back()` on an empty span is undefined, hence the check
    // first. A key listed twice in the input is also kept twice.
    std::span<const core::fsl::SharedRow> rows = index.rows_for_key(key);
    if (rows.empty()) continue;
    const std::optional<std::string> found = counterparty(*rows.back());
    if (found && *found == party) out.push_back(key);
  }
  return out;
}

core::OrderedTextSet thread_handles_without(std::span<const std::string> thread_keys,
                                            const core::OrderedTextMap<std::vector<std::string>>& handles_by_thread,
                                            const core::OrderedTextSet& excluded) {
  core::OrderedTextSet out;
  for (const std::string& thread : thread_keys) {
    const std::vector<std::string>* handles = handles_by_thread.find(thread);
    if (handles == nullptr) continue;
    for (const std::string& handle : *handles) {
      // The set drops repeats: threads holding [a, b] and [b, c] with a excluded give b, c.
      if (!excluded.contains(handle)) out.insert(handle);
    }
  }
  return out;
}

}  // namespace ovik_kl::d2
