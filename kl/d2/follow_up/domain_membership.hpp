#pragma once
// Membership from mail domains: a person who writes from an organisation's mail domain
// is a member of that organisation. For every such person the pass writes one resolved,
// first-party member-of claim, grounded in a header line of a real mail that carries
// the address. The organisation of a domain is the one whose label folds to the same
// words as the domain, or else the one organisation that earlier member-of claims tie
// to people at that domain. Consumer mailbox domains, automated senders and pairs that
// already have a member-of claim are left out, and the owner's own claims teach no
// domain. No model is asked; everything is recomputed from the ledger, and a pair is
// claimed once, so a second run over the same ledger writes nothing.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "kl/core/gate.hpp"

namespace ovik_kl::core {
struct KlRuntime;
}

namespace ovik_kl::d2 {

/// The intent id of the pass's claims.
inline constexpr std::string_view kDomainMembershipIntent = "d2-domain-membership-rule";

/// The text after the address's first "@" up to its next "@" or its end; "" without one.
std::string_view address_domain(std::string_view address);

/// The number of claim rows written (rows the writer skipped as stored are not
/// counted), or the first write error; rows written before an error stay.
std::expected<std::uint64_t, core::GateError> domain_membership_pass(core::KlRuntime& runtime);

}  // namespace ovik_kl::d2
