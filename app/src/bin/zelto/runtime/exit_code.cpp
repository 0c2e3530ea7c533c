/*
 * Maps a run's outcome to its exit code; a failure text is printed only once redacted.
 */
#include "app/src/bin/zelto/runtime/exit_code.hpp"

#include "connectors/runner/platform/redact_bearer.hpp"

namespace zelto::cli {

std::uint8_t exit_code_from_result(const RunOutcome& outcome, Output& output) {
  if (outcome) return *outcome;
  output.err("zelto: " + runner::redact_bearer(outcome.error()) + "\n");
  return 1;
}

}  // namespace zelto::cli
