#include "app/src/agent/tools/tool_router.hpp"

#include <array>
#include <chrono>
#include <cstddef>
#include <utility>

#include "app/src/agent/tools/tool_arguments.hpp"

namespace zelto::agent {

namespace {

using ParamsReader = std::expected<ToolParams, ToolError> (*)(const json::value* arguments);

template <std::size_t Index>
std::expected<ToolParams, ToolError> read_params(const json::value* arguments) {
  using Record = std::variant_alternative_t<Index, ToolParams>;
  auto record = read_tool_arguments<Record>(arguments);
  if (!record) return std::unexpected(std::move(record.error()));
  return ToolParams(std::in_place_index<Index>, std::move(*record));
}

/// The readers indexed by `ToolRecordKind`, whose order the alternatives of
/// `ToolParams` follow.
template <std::size_t... Index>
constexpr std::array<ParamsReader, sizeof...(Index)> params_readers(std::index_sequence<Index...>) {
  static_assert(((static_cast<std::size_t>(ToolRecordTraits<std::variant_alternative_t<Index, ToolParams>>::kind) ==
                  Index) &&
                 ...),
                "ToolParams must list the records in the order of ToolRecordKind");
  return {&read_params<Index>...};
}

constexpr auto kParamsReaders = params_readers(std::make_index_sequence<std::variant_size_v<ToolParams>>());
static_assert(kParamsReaders.size() == kToolRecordCount);

/// A reading failure is the one error that comes with code -32602 and no data; the client
/// sees it as a refusal of kind "malformed" with the same message.
ToolError with_malformed_kind(ToolError error) {
  if (error.code == kJsonRpcInvalidParams && !error.data) return tool_error("malformed", std::move(error.message));
  return error;
}

}  // namespace

ToolService::ToolService(std::shared_ptr<AgentServerContext> context, StopSignal stop,
                         std::shared_ptr<ToolBodies> bodies)
    : context_(std::move(context)),
      stop_(std::move(stop)),
      bodies_(std::move(bodies)),
      bucket_(std::chrono::steady_clock::now()) {
  for (Tool& tool : tool_definitions()) {
    std::string name = tool.name;
    routes_.emplace(std::move(name), std::move(tool));
  }
}

json::array ToolService::list_tools() const {
  // The map keeps its keys in byte order, so the listing's order never depends on the
  // order the routes were filed in.
  json::array tools;
  tools.reserve(routes_.size());
  for (const auto& [name, tool] : routes_) tools.emplace_back(tool_definition_json(tool));
  return tools;
}

boost::asio::awaitable<std::expected<ToolResult, ToolError>> ToolService::call_tool(
    std::string name, json::value arguments, std::shared_ptr<const McpPeer> peer) {
  const auto route = routes_.find(name);
  if (route == routes_.end()) {
    json::object extra;
    extra.emplace("name", name);
    co_return tool_error_result(tool_error("unknown-tool", "There is no tool named " + name, std::move(extra)));
  }
  auto params = kParamsReaders[static_cast<std::size_t>(route->second.record)](&arguments);
  if (!params) co_return tool_error_result(with_malformed_kind(std::move(params.error())));
  auto outcome = co_await bodies_->call(*this, std::move(*params), std::move(peer));
  if (outcome) co_return std::move(outcome);
  co_return tool_error_result(with_malformed_kind(std::move(outcome.error())));
}

std::shared_ptr<ToolService> tool_router(std::shared_ptr<AgentServerContext> context, StopSignal stop,
                                         std::shared_ptr<ToolBodies> bodies) {
  return std::make_shared<ToolService>(std::move(context), std::move(stop), std::move(bodies));
}

}  // namespace zelto::agent
