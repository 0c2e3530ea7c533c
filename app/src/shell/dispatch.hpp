#pragma once
// The program's one handler of the page's invocations. It matches the command name
// against the command table exactly, takes the shell-supplied values and then the page
// arguments, runs the body (inside the call for a sync command, as a task on the
// program's runtime for the others) and answers the invocation exactly once: the body's
// value, or its error written as the page reads it. It holds no state of its own.

#include <memory>
#include <mutex>
#include <optional>

#include "app/src/shell/app_link.hpp"
#include "app/src/shell/command_bodies.hpp"
#include "app/src/webshell/invoke.hpp"

namespace zelto::webui {
struct AppContext;
}  // namespace zelto::webui

namespace zelto::shell {

/// True for each of the table's names, which then has answered (sync) or will answer
/// (task): a body that throws answers the shell's internal error, a body that cannot
/// take a managed state or an argument answers that error and does not run. False for
/// any other name; nothing has been answered then, and the shell answers "command <name>
/// not found". A task command without a managed `ProgramRuntime` answers its "state not
/// managed" error at once.
bool dispatch_command(const CommandHost& host, webshell::Invocation& invocation);

/// `dispatch_command` with the host of `app`.
bool dispatch_command(const webshell::App& app, webshell::Invocation& invocation);

/// The invoke handler is given to the shell before the application exists; the program
/// attaches the application's link here once it is built (at the start of setup). Until
/// then, and after the link is let go, no name is handled.
class DispatchTarget {
 public:
  void attach(std::shared_ptr<AppLink> link);
  std::optional<webshell::App> app() const;

 private:
  mutable std::mutex mutex_;
  std::shared_ptr<AppLink> link_;
};

/// The shell's invoke handler over `target`: the shell's own commands first
/// (`dispatch_shell_command` with `context`), then the program's names; false for
/// every other key, which the shell answers "command <key> not found".
webshell::InvokeHandler command_dispatcher(std::shared_ptr<DispatchTarget> target,
                                           std::shared_ptr<const webui::AppContext> context);

}  // namespace zelto::shell
