#pragma once
// What one connection's MCP session asks of the program: the tool list and the handling
// of one tool call. The session owns the protocol (handshake, method table, framing);
// the connection's tool service behind this interface owns the tools.

#include <expected>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/json/array.hpp>
#include <boost/json/value.hpp>

#include "app/src/agent/mcp_identity.hpp"
#include "app/src/agent/tools/tool_result.hpp"

namespace zelto::agent {

class ToolHandler {
 public:
  virtual ~ToolHandler() = default;

  /// The "tools" array of a tools/list answer: the definitions in byte order of their
  /// names, all in one answer.
  virtual json::array list_tools() const = 0;

  /// One tools/call. `name` is the name as sent; `arguments` the request's "arguments"
  /// member, null when it was absent. The answer is either a tool result to send as the
  /// response's result (a refusal of a known tool is a result marked as an error) or an
  /// error to send as a JSON-RPC error. It runs as the request's own coroutine: a
  /// notifications/cancelled naming the request, or the end of the connection, cancels
  /// it through Asio's per-operation cancellation of the awaiting coroutine.
  virtual boost::asio::awaitable<std::expected<ToolResult, ToolError>> call_tool(
      std::string name, json::value arguments, std::shared_ptr<const McpPeer> peer) = 0;
};

}  // namespace zelto::agent
