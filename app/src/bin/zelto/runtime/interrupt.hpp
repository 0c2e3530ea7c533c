#pragma once
// The interrupt watch around a command: the command races Ctrl-C (SIGINT) and SIGTERM,
// and a signal that comes first abandons the command where it waits.

#include <functional>
#include <string_view>
#include <variant>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "app/src/bin/zelto/runtime/exit_code.hpp"

namespace zelto::cli {

/// A Ctrl-C or a SIGTERM ended the watch before the command did; which one is not told.
struct Interrupted {
  bool operator==(const Interrupted&) const = default;
};

/// The command's own outcome, or interrupted.
using WatchOutcome = std::variant<RunOutcome, Interrupted>;

/// The last line an interrupted command's output passes, on standard error.
inline constexpr std::string_view kInterruptedLine = "zelto: interrupted\n";

/// The exit code of an interrupted command, whichever signal it was.
inline constexpr std::uint8_t kInterruptedExitCode = 130;

/// What the run does around the signals of a watch.
struct InterruptHooks {
  /// Called once, the moment the first signal ends the watch, before the abandoned
  /// command has unwound: the run closes the command's output there.
  std::function<void()> at_interrupt;
  /// Called at the next signal after that, whenever it comes, even after the watch:
  /// the run ends the process there.
  std::function<void()> at_next;
};

/// Awaits `command` against the first SIGINT or SIGTERM (SIGINT alone when SIGTERM
/// cannot be listened for), on the awaiting task's executor. The listeners are made
/// here, when the command starts, and are never removed: once installed, the handling
/// stays for the rest of the process, so a signal during the engine stop that follows
/// does not end the process by the signal's default action. The command abandoned by a
/// signal stops where it waits. The caller prints "zelto: interrupted" (from
/// `hooks.at_interrupt` at the latest) and exits with `kInterruptedExitCode`. Not a
/// coroutine itself, so `command` may be built inside the caller's co_await expression.
boost::asio::awaitable<WatchOutcome> run_command_until_interrupt(boost::asio::awaitable<RunOutcome> command,
                                                                 InterruptHooks hooks = {});

/// From now on, the next SIGINT or SIGTERM calls `then` with the signal's number (on
/// `executor`), whenever it comes; the listener stays for the rest of the process.
void on_next_interrupt(const boost::asio::any_io_executor& executor, std::function<void(int)> then);

}  // namespace zelto::cli
