#pragma once
// Operator notes on the standard error stream. Each is written whole under one
// process-wide mutex, so lines of concurrent calls never interleave, and control
// characters inside it are escaped, so a provider's multi-line error body stays on the
// note's one line.

#include <string>
#include <string_view>

namespace ovik_kl::ai {

/// The text with every C0 control character and DEL written as an escape ("\n", "\r",
/// "\t", else "\u00XX"); backslashes are kept as they are.
std::string escape_control_characters(std::string_view text);

/// Writes `line` (escaped) and a line feed in one write under the process-wide mutex.
void write_stderr_line(std::string_view line);

}  // namespace ovik_kl::ai
