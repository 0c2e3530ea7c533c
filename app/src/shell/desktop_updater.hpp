#pragma once
// The desktop program's self-updater: its setup step over the application (the
// configured endpoint, the data folder, the runner, the page's event channel, the tray
// and the shell's restart), and the requests of the page's three updater commands and
// the tray's two update items.

#include "app/src/updater/update_requests.hpp"
#include "app/src/webshell/app.hpp"

namespace zelto::shell {

/// The setup step: `updater::updater_setup` over the application; the control becomes a
/// managed value first, and the tray's update items are wired to it.
void desktop_updater_setup(const webshell::App& app);

/// The restart into an installed update: the first-build question through the shell's
/// dialog when the runner's latest run is a first build or its retry, then the shell's
/// restart (the event loop ends, then the program runs again from $APPIMAGE or
/// /proc/self/exe).
updater::RestartSeams desktop_restart_seams(const webshell::App& app);

}  // namespace zelto::shell
