/*
 * Sets up the claim handlers on the caller's dispatcher, subject claims first, then ask types.
 */
#include "kl/d2/claims/claim_handlers.hpp"

#include "kl/d2/claims/ask_types.hpp"
#include "kl/d2/claims/authored_claims.hpp"

namespace ovik_kl::d2 {

void register_claim_handlers(core::Dispatcher& dispatcher) {
  register_subject_claim_handler(dispatcher);
  register_ask_types_handler(dispatcher);
}

}  // namespace ovik_kl::d2
