#pragma once
// Operator notes on the standard error stream. Each is written whole under one
// process-wide mutex, so lines of concurrent calls never interleave, and control
// characters inside it are escaped, so a provider's multi-line error body stays on the
// note's one line.
//
// A note is a failure (a batch given up, a cost left unrecorded) or progress (a second
// ask, a retry, a usage or summary line). Both go to standard error unless a program
// routes them: the command-line tool sends progress to its log, where --quiet leaves
// it out, and failures stay on standard error.

#include <functional>
#include <string>
#include <string_view>

namespace ovik_kl::ai {

enum class NoteKind { failure, progress };

/// Takes each note, already escaped and without its line feed.
using NoteRoute = std::function<void(NoteKind kind, std::string_view line)>;

/// Replaces the route of every later note; an empty route restores standard error.
void set_note_route(NoteRoute route);

/// The text with every C0 control character and DEL written as an escape ("\n", "\r",
/// "\t", else "\u00XX"); backslashes are kept as they are.
std::string escape_control_characters(std::string_view text);

/// A failure note: `line` (escaped) to the route, by default with a line feed in one
/// write to standard error under the process-wide mutex.
void write_stderr_line(std::string_view line);

/// A progress note, the same way.
void write_progress_note(std::string_view line);

/// Writes an escaped line and a line feed in one write to standard error under the
/// process-wide mutex: the default route, for a route that keeps some notes there.
void write_note_to_stderr(std::string_view escaped_line);

}  // namespace ovik_kl::ai
