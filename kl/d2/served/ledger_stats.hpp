#pragma once
// The ledger's histogram: rows in all, rows per kind in order of first appearance, and
// the identity markers and form recognitions apart. Every row counts, replaced or not.

#include <cstdint>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "kl/core/fsl/row.hpp"

namespace ovik_kl::d2 {

struct Stats {
  std::uint64_t records = 0;
  std::vector<std::pair<std::string, std::uint64_t>> by_type;  // "byType"
  std::uint64_t identities = 0;
  std::uint64_t forms = 0;
};

Stats ledger_stats(std::span<const core::fsl::SharedRow> rows);

}  // namespace ovik_kl::d2
