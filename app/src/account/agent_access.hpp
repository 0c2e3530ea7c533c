#pragma once
// Agent access as the account code reaches it: the two status flags and the stop that
// the stop of an account's work uses before the knowledge layer closes, and the re-start
// that an account's first open in this run owes.

#include <functional>
#include <memory>

#include "app/src/account/account_work.hpp"
#include "app/src/agent/agent_state.hpp"

namespace zelto::account {

/// Finds agent access's application record: null while it is not set up (or never will
/// be), the record once it is. Asked at every use, so a view of the program made before
/// agent access was set up still reaches it.
using AgentAppFinder = std::function<std::shared_ptr<const agent::AgentApp>()>;

/// The adapter over the state the finder gives: its flags, and `agent_stop` for the stop.
/// While the finder gives nothing the adapter's own flags stand in and the stop does
/// nothing, as agent access that was never set up has nothing to stop.
std::shared_ptr<AgentAccess> agent_access(AgentAppFinder find);

/// The adapter over one record that is set up already.
std::shared_ptr<AgentAccess> agent_access(std::shared_ptr<const agent::AgentApp> app);

/// What `DeferredStart::agent_restart_in_background` runs: `agent::agent_restart_in_background`
/// on the record the finder gives at the call; nothing while it gives none.
std::function<void()> deferred_agent_restart(AgentAppFinder find);

}  // namespace zelto::account
