#pragma once
// One connection's tool service: the twelve routes (definition and handler, filed under
// the tool's name), the connection's rate bucket and stop signal, and the handling of a
// tools/call: the exact-name lookup, the strict reading of the arguments into the tool's
// record, the run of the tool, and the shaping of its outcome for the client.

#include <expected>
#include <map>
#include <memory>
#include <string>
#include <variant>

#include <boost/asio/awaitable.hpp>

#include "app/src/agent/agent_server.hpp"
#include "app/src/agent/tool_handler.hpp"
#include "app/src/agent/tools/tool_definitions.hpp"
#include "app/src/agent/tools/tool_params.hpp"

namespace zelto::agent {

/// A call's arguments once they have read into the tool's record.
using ToolParams = std::variant<ListProjects, GetProject, ListCommitments, FindContact, Search, GetSource, RecordFact,
                                AnswerCommitment, AddNote, TrackProject, UntrackProject, RetractFact>;

class ToolService;

/// What a tool does with its read arguments: its own checks, the shared prologue and its
/// body. A success is the tool result of the answer; an error is shaped by the router.
class ToolBodies {
 public:
  virtual ~ToolBodies() = default;
  virtual boost::asio::awaitable<std::expected<ToolResult, ToolError>> call(ToolService& service, ToolParams params,
                                                                            std::shared_ptr<const McpPeer> peer) = 0;
};

class ToolService final : public ToolHandler {
 public:
  ToolService(std::shared_ptr<AgentServerContext> context, StopSignal stop, std::shared_ptr<ToolBodies> bodies);

  json::array list_tools() const override;
  boost::asio::awaitable<std::expected<ToolResult, ToolError>> call_tool(
      std::string name, json::value arguments, std::shared_ptr<const McpPeer> peer) override;

  AgentServerContext& context() const { return *context_; }
  const std::shared_ptr<AgentServerContext>& context_handle() const { return context_; }
  /// Fires when agent access stops or the connection ends.
  const StopSignal& stop() const { return stop_; }
  RateBucket& bucket() { return bucket_; }

 private:
  std::shared_ptr<AgentServerContext> context_;
  StopSignal stop_;
  std::shared_ptr<ToolBodies> bodies_;
  RateBucket bucket_;
  std::map<std::string, Tool, std::less<>> routes_;
};

/// The connection's tool service with a fresh bucket and the twelve routes.
std::shared_ptr<ToolService> tool_router(std::shared_ptr<AgentServerContext> context, StopSignal stop,
                                         std::shared_ptr<ToolBodies> bodies);

}  // namespace zelto::agent
