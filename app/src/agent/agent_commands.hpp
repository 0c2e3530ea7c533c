#pragma once
// The page's two commands that switch agent access and read its state. Both answer the
// status record; installing into agent clients is the installers' business and never
// touches the switch.

#include <expected>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "app/src/agent/agent_state.hpp"
#include "app/src/kl/status_records.hpp"

namespace zelto::agent {

/// What both commands answer when start-up never set agent access up (it does so only
/// when the application data folder resolves).
inline constexpr std::string_view kAgentNotAvailableText = "Agent access is not available in this copy of Zelto";

using AgentCommandAnswer = std::expected<kl::AgentStatus, std::string>;

/// Stores the switch, then starts or stops agent access and answers the status. A start
/// that fails stores the switch off again, sends "agent-event" and fails with the
/// start's text, so the stored switch never says on while nothing can run. A store that
/// fails ends the command with its own text. `app.state` null: `kAgentNotAvailableText`.
boost::asio::awaitable<AgentCommandAnswer> agent_set_enabled(AgentApp app, bool enabled);

/// The status; `kAgentNotAvailableText` when `app.state` is null.
boost::asio::awaitable<AgentCommandAnswer> agent_status(AgentApp app);

}  // namespace zelto::agent
