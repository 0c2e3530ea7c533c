#pragma once
// One connection's MCP session: newline-delimited JSON-RPC 2.0 read through the bounded
// line reader, the initialize handshake with version negotiation, the method table of a
// tools-only server, one coroutine per request with its own cancellation, and one write
// strand, so answers go out whole, each on its own line, in the order they finish.

#include <memory>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "app/src/agent/stop_signal.hpp"
#include "app/src/agent/tool_handler.hpp"

namespace zelto::agent {

/// Serves the session on `fd`, a connected stream socket whose ownership passes to the
/// session (it is closed when the session ends). Returns once the client has closed its
/// end, a read error ended the input, or `stop` fired, and every request the session
/// started has ended. Its own log lines are those of the connection: "agent: a
/// connection ended before initialize (...)", "agent: closed a connection (...)" and the
/// debug line of a skipped line, under "app_lib::agent::server". Never throws.
boost::asio::awaitable<void> serve_mcp_session(int fd, std::shared_ptr<ToolHandler> handler, StopSignal stop);

}  // namespace zelto::agent
