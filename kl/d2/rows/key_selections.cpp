#include "kl/d2/rows/key_selections.hpp"

namespace ovik_kl::d2 {

std::vector<std::string> keys_with_counterparty(std::span<const std::string> keys, const core::fsl::FslIndex& index,
                                                const RowCounterparty& counterparty, std::string_view party) {
  std::vector<std::string> out;
  for (const std::string& key : keys) {
    std::span<const core::fsl::SharedRow> rows = index.rows_for_key(key);
    if (rows.empty()) continue;
    const std::optional<std::string> found = counterparty(*rows.back());
    if (found && *found == party) out.push_back(key);
  }
  return out;
}

}  // namespace ovik_kl::d2
