#pragma once
// Undoing identities that a shared routing address joined. When different people write
// from one address (a team mailbox, an assistant, a forwarding alias), every identity the
// engine joined because of that address is wrong. The repair finds the person
// identities on such an address and everything the engine's own merges tied to them,
// gives the address an identity of kind other and every distinct person name seen on it
// a person identity, rebuilds those markers from the header evidence alone, and voids
// the engine's merges that joined two of them under names that are not the same name.
//
// What must hold:
// - A human merge ruling protects its whole cluster: nothing reachable from it through
//   standing merges is rebuilt or unmerged, and an address one of those identities
//   holds is not treated as shared.
// - Re-running over an unchanged ledger and unchanged evidence writes nothing.
// - The first failed write ends the repair; rows written before it stay.

#include <expected>
#include <string_view>

#include "kl/core/gate.hpp"
#include "kl/core/text_map.hpp"
#include "kl/d2/identity/address_evidence.hpp"

namespace ovik_kl::core {
struct KlRuntime;
}

namespace ovik_kl::d2 {

inline constexpr std::string_view kAddressRepairIntent = "d2-identity-address-repair";
/// The worker provider of the markers the repair rebuilds.
inline constexpr std::string_view kAddressRepairProvider = "identity-address-evidence";
inline constexpr std::string_view kAddressRepairRationale =
    "Different grounded names share a routing address; that address does not establish one person.";

struct AddressRepair {
  /// The mails whose reading the repair affected (never the empty text).
  core::OrderedTextSet touched_refs;
  /// Every entity-claim key (all versions) that names an affected identity.
  core::OrderedTextSet claim_keys;
  /// The slugs whose marker row was written.
  core::OrderedTextSet rewritten_slugs;
};

/// The caller holds the engine lock. Without shared addresses nothing is read or written.
std::expected<AddressRepair, core::GateError> identity_address_repair(core::KlRuntime& runtime,
                                                                      const IdentityAddressEvidence& evidence);

}  // namespace ovik_kl::d2
