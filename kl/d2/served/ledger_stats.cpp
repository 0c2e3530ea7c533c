#include "kl/d2/served/ledger_stats.hpp"

#include <unordered_map>

namespace ovik_kl::d2 {

Stats ledger_stats(std::span<const core::fsl::SharedRow> rows) {
  Stats stats;
  std::unordered_map<std::string_view, std::size_t> slot;
  for (const core::fsl::SharedRow& row : rows) {
    std::string_view schema = core::fsl::row_schema(*row);
    auto [found, fresh] = slot.try_emplace(schema, stats.by_type.size());
    if (fresh) stats.by_type.emplace_back(std::string(schema), 0);
    ++stats.by_type[found->second].second;
  }
  stats.records = rows.size();
  for (const auto& [schema, count] : stats.by_type) {
    if (schema == "identity-marker") stats.identities = count;
    if (schema == "form-recognition") stats.forms = count;
  }
  return stats;
}

}  // namespace ovik_kl::d2
