#pragma once
// Selections of row keys by what their newest row says: the joins of commitment claims
// narrow a batch's claim keys to those of one counterparty before they move them to a
// standing commitment row. The caller says how a row names its counterparty.

#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kl/core/fsl/index.hpp"
#include "kl/core/fsl/row.hpp"

namespace ovik_kl::d2 {

/// The counterparty of a stored row as its caller works it out, or none.
using RowCounterparty = std::function<std::optional<std::string>(const core::fsl::Row& row)>;

/// The keys, in order, whose newest row has a counterparty equal to `party` byte for
/// byte; a key without rows or without a counterparty drops out.
std::vector<std::string> keys_with_counterparty(std::span<const std::string> keys, const core::fsl::FslIndex& index,
                                                const RowCounterparty& counterparty, std::string_view party);

}  // namespace ovik_kl::d2
