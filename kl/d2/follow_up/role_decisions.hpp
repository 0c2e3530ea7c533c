#pragma once
// The checks every decision of a role reading passes before it counts. The model is
// told that the candidate statement is no evidence; these checks hold it to that: one
// decision per candidate, a quote found in the cited mail (the mail's own wording of
// that span is what is kept), and for a verified reading three named parties, subject
// and object distinct, each found in the supplied mails or among the identities the
// prompt listed; a claimed duplicate must point back to an earlier verified candidate
// of the same mail with the same parties. Every candidate leaves with one verdict.

#include <span>

#include <boost/json/value.hpp>

#include "kl/core/text_map.hpp"
#include "kl/d2/claims/prompt_records.hpp"
#include "kl/d2/follow_up/role_repair_apply.hpp"
#include "kl/d2/follow_up/role_repair_requests.hpp"

namespace ovik_kl::d2 {

/// Candidate id -> its verdict; a later verdict for an id replaces the earlier one.
using RoleOutcomes = core::OrderedTextMap<RoleVerdict>;

/// Checks the decisions of `answer` (an object holding the "roles" array) for each
/// candidate in order and records one verdict per candidate. `names` are the identity
/// names the prompt actually listed.
void check_role_decisions(const boost::json::value& answer, std::span<const CommitmentRoleCandidate> candidates,
                          std::span<const RoleMail> mails, std::span<const RoleIdentityName> names,
                          RoleOutcomes& outcomes);

}  // namespace ovik_kl::d2
