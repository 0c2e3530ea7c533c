#pragma once
// The browser sign-in's view of the running desktop program (`auth::SignInApp`), made
// once at setup after the account code's view, and kept among the managed states for
// the page's `auth_begin` and the loopback server it starts.

#include <memory>

#include <boost/json/object.hpp>

#include "app/src/account/account_switch.hpp"
#include "app/src/auth/sign_in_app.hpp"
#include "app/src/webshell/app.hpp"

namespace zelto::shell {

/// The configuration's plug-in settings (plug-in name -> settings), managed by the entry
/// for the parts that read them during setup.
struct ConfiguredPlugins {
  auth::PluginSettings settings;
};

/// The record of the configuration's "plugins" object.
ConfiguredPlugins configured_plugins(const boost::json::object& plugins);

/// The runtime's executor, the context record, the shell's windows, the gate
/// configuration's CLOUD_AUTH_URL, the configured plug-in settings (none when not
/// managed), the one pending sign-in (a new one when none is managed) and the sign-in
/// completion over `account`, which wakes the managed push channel after a sign-in.
std::shared_ptr<auth::SignInApp> desktop_sign_in_app(const webshell::App& app, const account::AccountApp& account);

}  // namespace zelto::shell
