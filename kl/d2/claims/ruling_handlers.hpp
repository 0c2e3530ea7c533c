#pragma once
// The owner's rulings that override what the evidence says, registered together at
// surface attach: who is in the Network ("d2.contact.join", "d2.contact.leave",
// contact_handlers.hpp) and which claims are retired ("d2.supersede-entity-claim",
// supersede_handler.hpp), each behind the guard of "author-override".

#include "kl/core/dispatcher.hpp"

namespace ovik_kl::d2 {

/// Serves the three intents, in that order; an earlier registration of any of them is
/// dropped.
void register_ruling_handlers(core::Dispatcher& dispatcher);

}  // namespace ovik_kl::d2
