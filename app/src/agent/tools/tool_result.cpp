#include "app/src/agent/tools/tool_result.hpp"

#include <cstring>
#include <utility>

#include <boost/json/array.hpp>
#include <boost/json/parse.hpp>

#include "app/src/agent/bounded_lines.hpp"
#include "app/src/agent/tools/bounded_answer.hpp"
#include "kl/js/compact_json.hpp"
#include "kl/js/stringify.hpp"

namespace zelto::agent {

ToolError tool_error(std::string_view kind, std::string message, json::object extra) {
  extra.insert_or_assign("kind", kind);
  return ToolError{kJsonRpcInvalidParams, std::move(message), json::value(std::move(extra))};
}

json::object tool_result_json(const ToolResult& result) { return tool_result_json(ToolResult(result)); }

namespace {

constexpr std::string_view kLineHead = R"({"jsonrpc":"2.0","id":)";
constexpr std::string_view kTextHead = R"(,"result":{"content":[{"type":"text","text":)";
constexpr std::string_view kStructuredHead = R"(}],"structuredContent":)";
constexpr std::string_view kErrorMark = R"(,"isError":)";

}  // namespace

json::value ToolResult::structured() const {
  if (!structured_is_text) return structured_content;
  return json::parse(text);
}

std::size_t tool_answer_room() {
  // The answer's text is written twice: quoted as the text item (its bytes and one more
  // for each quotation mark and backslash, which `line_cost` counts) and as it stands.
  const std::size_t envelope = kLineHead.size() + kToolAnswerIdRoom + kTextHead.size() + 2 + kStructuredHead.size() +
                               kErrorMark.size() + std::string_view("false}}").size();
  return kMaxJsonRpcLineBytes - envelope;
}

ToolResult tool_text_result(std::string answer_text) {
  return ToolResult{std::move(answer_text), json::value(nullptr), false, true};
}

std::string tool_result_line(const json::value& id, ToolResult&& result) {
  std::string head(kLineHead);
  ovik_kl::js::append_compact_json(head, id);
  head += kTextHead;
  const std::string_view tail = result.is_error ? R"(,"isError":true}})" "\n" : R"(,"isError":false}})" "\n";
  if (!result.structured_is_text) {
    std::string line = std::move(head);
    ovik_kl::js::js_quote_string(line, result.text);
    line += kStructuredHead;
    ovik_kl::js::append_compact_json(line, result.structured_content);
    line += tail;
    return line;
  }
  // The answer's text becomes its line in its own block: the text moves to where the
  // structured content goes, and its quoted form is written before it from there. A
  // bounded answer comes with the room for that, so no second block of the answer's
  // size is made; a text without the room moves once into a block that has it.
  std::string line = std::move(result.text);
  const std::size_t size = line.size();
  const std::size_t quoted = quoted_size(line);
  const std::size_t at = head.size() + quoted + kStructuredHead.size();
  line.resize_and_overwrite(at + size + tail.size(), [&](char* block, std::size_t) {
    std::memmove(block + at, block, size);
    std::memcpy(block, head.data(), head.size());
    write_quoted(block + head.size(), std::string_view(block + at, size));
    std::memcpy(block + head.size() + quoted, kStructuredHead.data(), kStructuredHead.size());
    std::memcpy(block + at + size, tail.data(), tail.size());
    return at + size + tail.size();
  });
  return line;
}

json::object tool_result_json(ToolResult&& result) {
  if (result.structured_is_text) {
    result.structured_content = json::parse(result.text);
    result.structured_is_text = false;
  }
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
