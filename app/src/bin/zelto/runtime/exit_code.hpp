#pragma once
// The one place where the outcome of a run becomes the process exit code.

#include <cstdint>
#include <expected>
#include <string>

#include "app/src/bin/zelto/output/output.hpp"

namespace zelto::cli {

/// What a run hands back: the exit code it chose, or the failure text that ends it.
using RunOutcome = std::expected<std::uint8_t, std::string>;

/// An exit code passes unchanged and prints nothing. A failure text prints as
/// "zelto: " and the text with its bearer tokens redacted, on standard error, and
/// gives 1. No other place prints a failure text.
std::uint8_t exit_code_from_result(const RunOutcome& outcome, Output& output);

}  // namespace zelto::cli
