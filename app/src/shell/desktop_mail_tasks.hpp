#pragma once
// The desktop program's two long-lived mail tasks beside the sources: the briefing
// notice, which follows the source runner, and the push channel to the cloud, with its
// state kept among the managed states for the sign-in's wake and the page's
// channel_status.

#include "app/src/webshell/app.hpp"

namespace zelto::shell {

/// Starts the briefing notice over the managed runner and state database, showing its
/// notification through the desktop's notification service and telling the page
/// through the managed event sink; without the runner or the database it logs "the
/// briefing notification has no runner or no state database to read; none shows" (warn,
/// `app_lib::briefing`) and starts nothing.
void desktop_briefing_notice_setup(const webshell::App& app);

/// Manages a push channel state when none is, and starts the channel on the program's
/// runtime: the cloud address of CLOUD_AUTH_URL (when not empty) or the configuration,
/// the session read afresh from the secret store for every connection, the page's
/// events, and the runner as managed at each nudge.
void desktop_push_channel_setup(const webshell::App& app);

/// Wakes the managed push channel (after a sign-in); nothing when none is managed.
void desktop_push_channel_wake(const webshell::App& app);

}  // namespace zelto::shell
