#pragma once
// The two acts that settle a refine conflict: "d2.resolve-conflict" records the
// decision (keep the claim, replace it, or author a new one) and
// "d2.mark-conflict-corrected" records that a decided correction was carried out. Both
// check the request against the recorded conflict at the moment they run, write one
// observed row, and sit behind the authorship guard for the class "resolve-conflict",
// whose target is the contested claim's key so that a delegation scoped to a key prefix
// admits exactly the conflicts on those claims.

#include <string>
#include <string_view>

#include "kl/core/dispatcher.hpp"
#include "kl/core/fsl/log.hpp"

namespace ovik_kl::d2 {

inline constexpr std::string_view kResolveConflictKind = "d2.resolve-conflict";
inline constexpr std::string_view kMarkConflictCorrectedKind = "d2.mark-conflict-corrected";

/// The guard target of both intents (`conflict_claim_key` over the ledger's index): the
/// contested claim's key, else the `conflict_ref` as text.
std::string conflict_guard_target(const core::fsl::FslLog& ledger, const boost::json::object& payload);

/// Refuses, writing nothing, "<kind> requires conflict_ref", an unknown disposition, a
/// correcting disposition without a value, an unknown conflict, or a requester other than
/// the owner whose act would replace a resolution another actor made; otherwise appends
/// the conflict-resolution row and answers {"resolved": key, "disposition": disposition}.
core::HandlerOutcome handle_resolve_conflict(const core::Intent& intent, core::HandlerContext& context);

/// Accepts only a conflict whose standing resolution awaits its correction; appends the
/// conflict-correction row and answers {"corrected": key}.
core::HandlerOutcome handle_mark_conflict_corrected(const core::Intent& intent, core::HandlerContext& context);

/// Serves both intents, in that order, each behind the guard of "resolve-conflict" with
/// `conflict_guard_target`; an earlier registration of either kind is dropped.
void register_conflict_handlers(core::Dispatcher& dispatcher);

}  // namespace ovik_kl::d2
