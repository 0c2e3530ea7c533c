#pragma once
// The desktop program's mail sources over its managed states: the runner's set-up with
// the program's runtime, state database, knowledge layer, session reader, page events,
// context and configuration, and the account code's hold on the runner (the close's
// wait, the sign-out's forgetting, the start-up after a sign-in).

#include <expected>
#include <string>

#include <memory>

#include "app/src/lib/gate_config.hpp"
#include "app/src/lib/tray_status_sink.hpp"
#include "app/src/webshell/app.hpp"
#include "app/src/webshell/state_registry.hpp"

namespace zelto::shell {

/// Makes the sources record and registers it (also when the set-up fails, so that the
/// source commands answer the connector layer's did-not-start error); on success also
/// the runner, and the managed account view gets the runner's watch, its sources for
/// the sign-out, the session reader and the start-up. The set-up's failure text, or
/// "the program has no asynchronous runtime".
std::expected<void, std::string> setup_desktop_sources(const webshell::App& app);

/// The same over `states` alone, for a program without a shell application around them
/// (the page host of the browser tests): `resources` is the resource folder, `tray` the
/// tray feed (null: none). The session reader reads the managed secrets::SecretReader
/// when one is managed, else the process's secret store.
std::expected<void, std::string> setup_sources_over_states(webshell::StateRegistry& states,
                                                           lib::ResourceFolder resources,
                                                           std::shared_ptr<lib::TrayStatusSink> tray);

}  // namespace zelto::shell
