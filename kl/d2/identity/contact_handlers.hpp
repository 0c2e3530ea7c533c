#pragma once
// The owner's own call on who is in the Network: "d2.contact.join" and
// "d2.contact.leave". One handler serves both; it records the ruling as a
// network-membership row under "d2:network:<merged slug>", which the contacts projection
// obeys before any evidence. A ruling that only repeats what stands, or what the
// evidence already says, writes nothing; a ruling back to the evidence clears the
// standing one (a voided row) instead of adding a second.

#include <string_view>

#include "kl/core/dispatcher.hpp"

namespace ovik_kl::d2 {

inline constexpr std::string_view kContactJoinKind = "d2.contact.join";
inline constexpr std::string_view kContactLeaveKind = "d2.contact.leave";
inline constexpr std::string_view kNetworkMembershipKind = "network-membership";
inline constexpr std::string_view kNetworkKeyPrefix = "d2:network:";

/// Whether the act puts the contact in the Network or takes it out.
enum class NetworkMembership { join, leave };

/// The accepted outcome {"slug": slug}.
core::HandlerOutcome slug_outcome(std::string_view slug);

/// Reads `slug` and `rationale` of the payload, both trimmed. Refuses "slug is required",
/// "no contact <slug>" (no identity-marker row of any version carries it) and "<slug> is
/// the mailbox owner's own contact" (the slug or its master is the owner's), each with
/// the trimmed payload slug; the row and the answer use the merged slug. A clock
/// without ISO time fails "RangeError: Invalid time value", a gate error
/// "Error: <text>".
core::HandlerOutcome contact_membership_handler(NetworkMembership asked, const core::Intent& intent,
                                                core::HandlerContext& context);

/// Registers "d2.contact.join" then "d2.contact.leave", each behind the guard of
/// "author-override" with the empty target; an earlier registration of either kind is
/// dropped.
void register_contact_handlers(core::Dispatcher& dispatcher);

}  // namespace ovik_kl::d2
