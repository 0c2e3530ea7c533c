#pragma once
// The owner's answers to a commitment: accept a proposal, decline it, mark it done, set
// or clear its due date, or name who really owes it or is owed it. Each act checks the
// request against the commitment set as the ledger folds it at that moment and writes
// one observed act row under "<group id>:<event>" (commitment_events.hpp), so the
// newest row of each kind is the owner's standing word; the set itself is never
// edited. A committer reassignment also learns who owns the work, as an authored
// "owns-and-decides" claim about the new committer.
//
// Every act sits behind the authorship guard of the class "create-object", whose
// target is the key the act would write.

#include <string_view>

#include <boost/json/object.hpp>

#include "kl/core/dispatcher.hpp"

namespace ovik_kl::d2 {

inline constexpr std::string_view kCloseCommitmentKind = "d2.close-commitment";
inline constexpr std::string_view kAcceptCommitmentKind = "d2.accept-commitment";
inline constexpr std::string_view kDeclineCommitmentKind = "d2.decline-commitment";
inline constexpr std::string_view kSetCommitmentDueDateKind = "d2.set-commitment-due-date";
inline constexpr std::string_view kReassignCommitmentKind = "d2.reassign-commitment";

/// Writes the "commitment-closure" row ({"closed": group}); closing an owner-closed
/// commitment again is idempotent, closing an owner-declined one is refused.
core::HandlerOutcome handle_close_commitment(const core::Intent& intent, core::HandlerContext& context);

/// Writes the "commitment-acceptance" row of a proposed commitment ({"accepted": group});
/// an accepted one answers idempotent; any other state is refused.
core::HandlerOutcome handle_accept_commitment(const core::Intent& intent, core::HandlerContext& context);

/// Writes the "commitment-decline" row ({"declined": group}); declining an
/// owner-declined commitment again is idempotent, declining an owner-closed one is
/// refused.
core::HandlerOutcome handle_decline_commitment(const core::Intent& intent, core::HandlerContext& context);

/// Writes the "commitment-due-date" row ({"dated": group}) of a real YYYY-MM-DD date, or
/// of "" when `due_date` is null (the owner removes the date); the same date the owner
/// already set answers idempotent.
core::HandlerOutcome handle_set_commitment_due_date(const core::Intent& intent, core::HandlerContext& context);

/// Writes the "commitment-assignment" row (counterparty, slug as given) or the
/// "commitment-committer-assignment" row (a person, mapped to its merge master, then
/// the learned ownership claim): {"assigned": group[, "side": "committer"[, "learned":
/// claim key]]}. Always writes; there is no idempotent case.
core::HandlerOutcome handle_reassign_commitment(const core::Intent& intent, core::HandlerContext& context);

/// The payload of an acceptance or decline row: {"group_id": group}, then "reason" only
/// when the reason is not empty.
boost::json::object commitment_response_payload(std::string_view group, std::string_view reason);

/// Serves the five commitment intents, each behind the "create-object" guard whose
/// target is the act row's key; an earlier registration of any of them is dropped.
void register_commitment_handlers(core::Dispatcher& dispatcher);

}  // namespace ovik_kl::d2
