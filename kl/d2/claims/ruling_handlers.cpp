/*
 * Passes the one dispatcher to the contact registration, then to the supersede registration,
 * adding nothing itself.
 */
#include "kl/d2/claims/ruling_handlers.hpp"

#include "kl/d2/claims/supersede_handler.hpp"
#include "kl/d2/identity/contact_handlers.hpp"

namespace ovik_kl::d2 {

void register_ruling_handlers(core::Dispatcher& dispatcher) {
  register_contact_handlers(dispatcher);
  register_supersede_handler(dispatcher);
}

}  // namespace ovik_kl::d2
