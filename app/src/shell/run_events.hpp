#pragma once
// What the program does with the event loop's run events: it guards a quit during the
// first build of the mail with a question, and the first quit that goes through stops
// the knowledge layer and then the telemetry client, once per process.

#include <atomic>

#include "app/src/webshell/app.hpp"

namespace zelto::shell {

/// Set by the first quit clean-up and never cleared; the program keeps one for the
/// process (an exit request and the final exit may both arrive).
using QuitCleanupFlag = std::atomic<bool>;

/// An exit request: a restart (code 2147483647) goes through unasked; otherwise, while
/// the runner's latest run is a "first-build" or "retry" one, the person is asked, and
/// unless they choose "Quit" the window hides into the tray, off the taskbar, and the
/// exit is cancelled. A request that goes through, and the final exit, run the clean-up
/// (`kl_stop_at_quit`, then `telemetry_stop`) the first time `cleaned_up` is still unset.
/// Other events are ignored. Main thread.
void on_run_event(const webshell::App& app, const webshell::RunEvent& event, QuitCleanupFlag& cleaned_up);

}  // namespace zelto::shell
