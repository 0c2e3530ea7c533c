/*
 * Collects what the login entry needs from the running application into an `AutostartHost`, built
 * afresh for each use.
 */
#include "app/src/shell/desktop_autostart.hpp"

#include <utility>

#include "app/src/world/context_state.hpp"

namespace zelto::shell {

autostart::AutostartHost desktop_autostart_host(const webshell::App& app) {
  autostart::AutostartHost host;
  host.product_name = app.config().product_name;
  host.user_database_home = autostart::user_database_home;
  // Holds its own copy of `app` and asks for the folder when called, so a folder failure appears
  // there and not while the host is built.
  host.data_folder = [app] { return app.data_dir(); };
  host.context = app.states().try_get<world::ContextState>();
  return host;
}

void desktop_autostart_first_run_default(const webshell::App& app) {
  autostart::autostart_first_run_default(desktop_autostart_host(app));
}

}  // namespace zelto::shell
