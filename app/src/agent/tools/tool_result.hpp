#pragma once
// What a tool call answers: the result of a success, the error record of a failure, and
// the shaping that decides whether an error reaches the agent client as a tool result
// marked as an error (so the agent reads its message as tool output) or as a JSON-RPC
// error (a tool name that does not exist, an internal failure without a kind).

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "app/src/kl/kl_error.hpp"

namespace zelto::agent {

namespace json = boost::json;

using kl::kJsonRpcInternalError;
using kl::kJsonRpcInvalidParams;

/// The error object of a tools/call as JSON-RPC sends it. The program's own errors
/// always carry a data object with a "kind" text.
struct ToolError {
  std::int32_t code = kJsonRpcInvalidParams;
  std::string message;
  std::optional<json::value> data;
  bool operator==(const ToolError&) const = default;
};

/// An error of the program's own making: code -32602, data = `extra` with "kind" set to
/// `kind` after the extra members (a "kind" already in `extra` keeps its place and takes
/// the new value).
ToolError tool_error(std::string_view kind, std::string message, json::object extra = {});

/// A tools/call result: one text content item, the structured content, the error mark.
/// A read tool's answer is held as its compact text alone (`structured_is_text`): the
/// structured content is that same text, written to the line as it stands, so a large
/// answer is never held as a tree beside its text.
struct ToolResult {
  std::string text;
  json::value structured_content;
  bool is_error = false;
  bool structured_is_text = false;
  bool operator==(const ToolResult&) const = default;

  /// The structured content as a value (read back from the text when it is held as text).
  json::value structured() const;
};

/// What a success answer's compact text may cost its line (`line_cost`) so that the
/// line stays within the line limit, for a request id of up to `kToolAnswerIdRoom`
/// bytes of compact text.
inline constexpr std::size_t kToolAnswerIdRoom = 1024;
std::size_t tool_answer_room();

/// A success whose answer is `answer_text`, the compact JSON text of the answer.
ToolResult tool_text_result(std::string answer_text);

/// The JSON-RPC response line of a tools/call (with its "\n"), written from the result
/// without a tree of the envelope: the same bytes as the response of `tool_result_json`.
/// An answer held as text is turned into its line in the text's own block.
std::string tool_result_line(const json::value& id, ToolResult&& result);

/// {"content": [{"type": "text", "text"}], "structuredContent", "isError"}.
json::object tool_result_json(const ToolResult& result);
/// The same, taking the text and the structured content over instead of copying them:
/// a large answer is not duplicated on its way to the wire.
json::object tool_result_json(ToolResult&& result);

/// {"code", "message", "data" when there is data}.
json::object tool_error_json(const ToolError& error);

/// The answer as the compact JSON text (insertion order, no blanks) and, unchanged, as
/// the structured content; not an error.
ToolResult tool_success_result(json::value answer);

/// Message: the record's message; data: its JSON form; code: -32602 for the kinds the
/// client can act on, -32603 for the others.
ToolError kl_error_to_tool_error(const kl::KlError& error);

/// An error whose data is an object with a text "kind" other than "unknown-tool" becomes
/// a result marked as an error: its message as the text, its data as the structured
/// content. Any other error comes back unchanged, to be sent as a JSON-RPC error.
std::expected<ToolResult, ToolError> tool_error_result(ToolError error);

}  // namespace zelto::agent
