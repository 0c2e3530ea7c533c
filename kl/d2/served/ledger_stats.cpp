#include "kl/d2/served/ledger_stats.hpp"

#include <algorithm>
#include <limits>
#include <string_view>
#include <unordered_map>

#include "kl/d2/rows/side_by_side.hpp"

namespace ovik_kl::d2 {

namespace {

/// One range's count of a kind, and where in the ledger the range first met it.
struct KindTally {
  std::size_t first = std::numeric_limits<std::size_t>::max();
  std::uint64_t count = 0;
};

}  // namespace

Stats ledger_stats(std::span<const core::fsl::SharedRow> rows) {
  // Reading each row's kind is a miss in memory a row: the ledger is counted in ranges
  // side by side, and the ranges' tallies joined in ledger order keep each kind where
  // it first appears.
  std::vector<std::unordered_map<std::string_view, KindTally>> ranges(side_by_side_ranges(rows.size(), 0));
  for_ranges_side_by_side(rows.size(), 0, [&](std::size_t range, std::size_t begin, std::size_t end) {
    std::unordered_map<std::string_view, KindTally>& tally = ranges[range];
    for (std::size_t i = begin; i < end; ++i) {
      auto [found, fresh] = tally.try_emplace(core::fsl::row_schema(*rows[i]));
      if (fresh) found->second.first = i;
      ++found->second.count;
    }
  });
  Stats stats;
  std::unordered_map<std::string_view, std::size_t> slot;
  for (const std::unordered_map<std::string_view, KindTally>& tally : ranges) {
    // Within a range, its kinds in the order the range met them.
    std::vector<std::pair<std::size_t, std::string_view>> met;
    met.reserve(tally.size());
    for (const auto& [schema, kind] : tally) met.emplace_back(kind.first, schema);
    std::sort(met.begin(), met.end());
    for (const auto& [first, schema] : met) {
      auto [found, fresh] = slot.try_emplace(schema, stats.by_type.size());
      if (fresh) stats.by_type.emplace_back(std::string(schema), 0);
      stats.by_type[found->second].second += tally.at(schema).count;
    }
  }
  stats.records = rows.size();
  for (const auto& [schema, count] : stats.by_type) {
    if (schema == "identity-marker") stats.identities = count;
    if (schema == "form-recognition") stats.forms = count;
  }
  return stats;
}

}  // namespace ovik_kl::d2
