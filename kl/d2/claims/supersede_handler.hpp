#pragma once
// The authored ruling that retires an entity claim: "d2.supersede-entity-claim", by the
// owner or an agent the owner delegated to. The ruling is an observed claim-supersession
// row under `supersession_key` of the retired claim, so a later ruling about the same
// claim replaces the earlier one: a bare retraction (`superseded` only), a replacement
// (with `by`), or a reinstatement (`void` true, no `by`), any number of times.

#include <string>
#include <string_view>

#include "kl/core/dispatcher.hpp"
#include "kl/js/json.hpp"

namespace ovik_kl::d2 {

inline constexpr std::string_view kSupersedeEntityClaimKind = "d2.supersede-entity-claim";

/// The key the ruling writes: `supersession_key` of the payload's `superseded` when
/// that is a JSON string, else of the empty text.
std::string supersede_claim_target(const boost::json::object& payload);

/// Refuses, in this order: no `superseded`; a blank rationale; `by` equal to
/// `superseded`; `void` with a `by`; `superseded` whose newest row is no entity claim;
/// a `by` whose newest row is no entity claim (a retracted claim still stands). Only the
/// JSON value true in `void` voids. Answers {"authored": <key>}; a gate rejection fails
/// with its error text and writes nothing.
core::HandlerOutcome supersede_claim_handler(core::HandlerContext& context, const core::Intent& intent);

/// Serves "d2.supersede-entity-claim" behind the guard of "author-override" with
/// `supersede_claim_target` as the target; an earlier registration is dropped.
void register_supersede_handler(core::Dispatcher& dispatcher);

}  // namespace ovik_kl::d2
