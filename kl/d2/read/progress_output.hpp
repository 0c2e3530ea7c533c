#pragma once
// Where the read's stage progress lines go: standard output unless a program that keeps
// standard output for machine-read answers (the command-line tool under --json) moves
// them to standard error.

namespace ovik_kl::d2 {

/// Sends the stage progress lines as progress notes from now on (any thread): to
/// standard error, or wherever the program routes notes.
void send_read_progress_to_stderr();

}  // namespace ovik_kl::d2
