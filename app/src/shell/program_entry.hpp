#pragma once
// The desktop program's entry. One executable serves three process modes: the crash
// monitor of another process, the agent bridge ("--mcp-stdio") and the desktop program
// with its window. Exit codes: the bridge's own; 101 for a fatal stop before the event
// loop; 2 when the secret store cannot be bound; 1 when the setup fails; else the event
// loop's code.

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "app/src/shell/desktop_steps.hpp"

namespace zelto::shell {

/// The exit code of a fatal stop before the event loop.
inline constexpr int kFatalStopExitCode = 101;
/// The exit code when the secret store cannot be bound to the identifier.
inline constexpr int kSecretStoreExitCode = 2;
/// The context thread's stack.
inline constexpr std::size_t kContextThreadStack = 8388608;

/// Writes `message` and a line feed to standard error and ends the process at once with
/// code 101.
[[noreturn]] void fatal_stop(std::string_view message);

/// Builds the generated context on a thread of its own with an 8 MiB stack and waits for
/// it: the context, or the fatal-stop message ("unable to create thread with 8MiB stack:
/// <reason>" when the thread could not start).
std::expected<GeneratedContext, std::string> generate_context_on_thread(const DesktopSteps& steps);

/// The entry: the crash-monitor switch, then `run`. Answers the process's exit code.
int app_entry(int argc, char** argv, DesktopSteps steps);

/// The context, the bridge check, the secret store, the shell's plug-ins, the setup hook
/// and the IPC handler, then the event loop on this thread. Answers the exit code; the
/// fatal stops and a failed setup end the process inside.
int run(std::vector<std::string> args, DesktopSteps steps);

}  // namespace zelto::shell
