#pragma once
// Who asked for an intent, as its dispatch-trace row recorded it. Rows written by a
// handler carry only the intent id; the requester and the agent it ran as live on the
// trace that the dispatcher wrote before the handler ran.

#include <optional>
#include <string_view>

#include "kl/core/fsl/index.hpp"
#include "kl/d2/claims/prompt_records.hpp"

namespace ovik_kl::d2 {

/// From the newest row under "meta:dispatch-trace:" + intent id: `actor` is its
/// `requester` when that is a non-empty JSON string, `agent` its `agent` object's `name`
/// and `version` (as texts) when `agent` is an object. Nothing when there is no such row
/// or it names no requester.
std::optional<AuthoredBy> row_requester(const core::fsl::FslIndex& index, std::string_view intent_id);

}  // namespace ovik_kl::d2
