/*
 * Takes the text out of a caught exception, with a fixed sentence when there is none.
 */
#include "connectors/runner/fault_text.hpp"

#include "kl/runtime/errors.hpp"

namespace zelto::runner {

std::string fault_payload_message(const std::exception_ptr& payload) {
  return ovik_kl::engine::fault_payload_text(payload).value_or("the fault carried no message");
}

}  // namespace zelto::runner
