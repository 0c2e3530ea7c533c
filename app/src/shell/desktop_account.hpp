#pragma once
// The account code's view of the running desktop program (`account::AccountApp`), made
// once at setup from the managed states (the account paths, the state-database holder,
// the knowledge layer, the context record) and the process's secret store.

#include "app/src/account/account_switch.hpp"
#include "app/src/webshell/app.hpp"

namespace zelto::shell {

/// Agent access is reached through the managed states at each use (it is set up after
/// this view is made). Parts the program does not run yet (the runner, the telemetry
/// value) are left empty, as the account code allows.
account::AccountApp desktop_account_app(const webshell::App& app, const kl::KlApp& kl);

}  // namespace zelto::shell
