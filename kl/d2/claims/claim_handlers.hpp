#pragma once
// The owner's acts on claims and on which asks are raised, registered together at
// surface attach: "d2.author-subject-claim" (authored_claims.hpp) and
// "d2.set-ask-types" (ask_types.hpp), each behind the guard of "author-override".

#include "kl/core/dispatcher.hpp"

namespace ovik_kl::d2 {

/// Serves both intents, in that order; an earlier registration of either kind is
/// dropped.
void register_claim_handlers(core::Dispatcher& dispatcher);

}  // namespace ovik_kl::d2
