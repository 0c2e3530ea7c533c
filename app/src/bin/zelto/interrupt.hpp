#pragma once
// The interrupt watch around a command: the command races Ctrl-C (SIGINT) and SIGTERM,
// and a signal that comes first abandons the command where it waits.

#include <variant>

#include <boost/asio/awaitable.hpp>

#include "app/src/bin/zelto/exit_code.hpp"

namespace zelto::cli {

/// A Ctrl-C or a SIGTERM ended the watch before the command did; which one is not told.
struct Interrupted {
  bool operator==(const Interrupted&) const = default;
};

/// The command's own outcome, or interrupted.
using WatchOutcome = std::variant<RunOutcome, Interrupted>;

/// The exit code of an interrupted command, whichever signal it was.
inline constexpr std::uint8_t kInterruptedExitCode = 130;

/// Awaits `command` against the first SIGINT or SIGTERM (SIGINT alone when SIGTERM
/// cannot be listened for), on the awaiting task's executor. The listeners are made
/// here, when the command starts, and are never removed: once installed, the handling
/// stays for the rest of the process, so a signal during the engine stop that follows
/// does not end the process. The command abandoned by a signal stops where it waits;
/// nothing it would print afterwards is printed. The caller prints "zelto: interrupted"
/// and exits with `kInterruptedExitCode`. Not a coroutine itself, so `command` may be
/// built inside the caller's co_await expression.
boost::asio::awaitable<WatchOutcome> run_command_until_interrupt(boost::asio::awaitable<RunOutcome> command);

}  // namespace zelto::cli
