#include "app/src/agent/tools/tool_result.hpp"

#include <utility>

#include <boost/json/array.hpp>

#include "kl/js/compact_json.hpp"

namespace zelto::agent {

ToolError tool_error(std::string_view kind, std::string message, json::object extra) {
  extra.insert_or_assign("kind", kind);
  return ToolError{kJsonRpcInvalidParams, std::move(message), json::value(std::move(extra))};
}

json::object tool_result_json(const ToolResult& result) { return tool_result_json(ToolResult(result)); }

json::object tool_result_json(ToolResult&& result) {
  json::object item;
  item.emplace("type", "text");
  item.emplace("text", std::move(result.text));
  json::array content;
  content.emplace_back(std::move(item));
  json::object out;
  out.emplace("content", std::move(content));
  out.emplace("structuredContent", std::move(result.structured_content));
  out.emplace("isError", result.is_error);
  return out;
}

json::object tool_error_json(const ToolError& error) {
  json::object out;
  out.emplace("code", error.code);
  out.emplace("message", error.message);
  if (error.data) out.emplace("data", *error.data);
  return out;
}

ToolResult tool_success_result(json::value answer) {
  std::string text = ovik_kl::js::compact_json_text(answer);
  return ToolResult{std::move(text), std::move(answer), false};
}

ToolError kl_error_to_tool_error(const kl::KlError& error) {
  return ToolError{kl::kl_error_mcp_code(error.kind()), error.message(), json::value(kl::kl_error_json(error))};
}

std::expected<ToolResult, ToolError> tool_error_result(ToolError error) {
  if (error.data) {
    if (const json::object* data = error.data->if_object()) {
      if (const json::value* kind = data->if_contains("kind"); kind != nullptr && kind->is_string() &&
                                                               kind->get_string() != "unknown-tool") {
        return ToolResult{std::move(error.message), std::move(*error.data), true};
      }
    }
  }
  return std::unexpected(std::move(error));
}

}  // namespace zelto::agent
