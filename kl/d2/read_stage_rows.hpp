#pragma once
// Rows the staged read writes when it applies a joins answer.

#include <expected>
#include <string_view>

#include "kl/core/boot.hpp"
#include "kl/core/gate.hpp"

namespace ovik_kl::d2 {

/// Attaches a join to a claim: a new version of the claim's newest row, its payload
/// members kept in order and `attributes.row` set to the row reference. False (nothing
/// written) when the key has no row.
std::expected<bool, core::GateError> write_claim_join_row(core::KlRuntime& runtime, std::string_view intent_id,
                                                          std::string_view claim_key, std::string_view row_ref);

}  // namespace ovik_kl::d2
