#pragma once
// Start at login as the desktop program runs it: the login entry's view of the running
// application (its product name, the process environment, the data folder and the
// context record), for the setup step and the page's two commands.

#include "app/src/autostart/login_entry.hpp"
#include "app/src/webshell/app.hpp"

namespace zelto::shell {

/// The entry's view of `app`.
autostart::AutostartHost desktop_autostart_host(const webshell::App& app);

/// The setup step: the first-run default and the repair over `desktop_autostart_host`.
void desktop_autostart_first_run_default(const webshell::App& app);

}  // namespace zelto::shell
