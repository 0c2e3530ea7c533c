#pragma once
// The owner's standing grant to the agent: before agent access serves, the ledger must
// hold a delegation from "owner" to "agent" for exactly "author-override" and
// "create-object", unscoped, or the write tools' acts would be refused. Recording it is
// idempotent: a grant in force is left alone, a missing one is recorded once as an act
// of the owner.

#include <expected>

#include "app/src/kl/kl_error.hpp"
#include "kl/core/delegations.hpp"
#include "kl/engine/engine.hpp"

namespace zelto::agent {

/// Whether the delegation is the grant agent access needs: grantor "owner", grantee
/// "agent", no scope, and exactly the two operations in either order (texts compared
/// exactly). A scoped grant, a third operation or only one of the two does not count.
bool is_agent_grant(const ovik_kl::core::ProvenanceDelegation& delegation);

/// Reads the delegations in force and, when none is the agent's grant, submits one
/// "author-delegation" act as the owner (operations "author-override", "create-object",
/// in that order, no scope). Blocking: run it on the blocking pool. An engine error of
/// the read or of the act is its `KlError`; after a failed read no act is attempted.
std::expected<void, kl::KlError> ensure_agent_grant(ovik_kl::engine::Engine& engine);

}  // namespace zelto::agent
