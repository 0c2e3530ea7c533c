/*
 * Makes sure the agent's standing grant exists by scanning the delegations in force and submitting
 * an act only when none matches. The scan and the act share the same operation texts, so a grant
 * recorded here is recognised on the next call.
 */
#include "app/src/agent/agent_grant.hpp"

#include <string>
#include <utility>
#include <vector>

#include "kl/engine/acts.hpp"

namespace zelto::agent {

namespace {

constexpr std::string_view kGrantee = "agent";
constexpr std::string_view kAuthorOverride = "author-override";
constexpr std::string_view kCreateObject = "create-object";

}  // namespace

bool is_agent_grant(const ovik_kl::core::ProvenanceDelegation& delegation) {
  if (delegation.grantor != ovik_kl::core::kOwner || delegation.grantee != kGrantee) return false;
  if (delegation.scope.has_value()) return false;
  const std::vector<std::string>& operations = delegation.operations;
  // With the size fixed at two, the comparisons below also rule out duplicates: author-override
  // listed twice matches neither order.
  if (operations.size() != 2) return false;
  return (operations[0] == kAuthorOverride && operations[1] == kCreateObject) ||
         (operations[0] == kCreateObject && operations[1] == kAuthorOverride);
}

std::expected<void, kl::KlError> ensure_agent_grant(ovik_kl::engine::Engine& engine) {
  {
    // The inner block ends the audit's lifetime before the act is submitted to the same engine.
    auto audit = engine.provenance();
    if (!audit) return std::unexpected(kl::kl_error_from_engine(std::move(audit.error())));
    for (const auto& delegation : audit->delegations) {
      if (is_agent_grant(delegation)) return {};
    }
  }
  ovik_kl::engine::Act grant("author-delegation");
  grant.text("grantor", std::string(ovik_kl::core::kOwner))
      .text("grantee", std::string(kGrantee))
      .list("operations", {std::string(kAuthorOverride), std::string(kCreateObject)});
  auto granted = engine.act(grant, ovik_kl::core::kOwner);
  if (!granted) return std::unexpected(kl::kl_error_from_engine(std::move(granted.error())));
  return {};
}

}  // namespace zelto::agent
