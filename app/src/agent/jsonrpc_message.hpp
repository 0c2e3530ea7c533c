#pragma once
// The JSON-RPC 2.0 messages of one MCP connection: the four kinds a line can hold
// (request, notification, response, error response), read from one line of text, and the
// two kinds the server writes (response, error response), each one compact JSON text on a
// line of its own.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "kl/js/json_view.hpp"

namespace zelto::agent {

namespace json = boost::json;

/// JSON-RPC error codes the session answers with itself, beside the invalid-params and
/// internal-error codes of the tool errors (kl_error.hpp).
inline constexpr std::int64_t kJsonRpcMethodNotFound = -32601;
inline constexpr std::int64_t kMcpUnsupportedProtocolVersion = -32022;

/// A request: `id` is a number (0 included) or a string, kept as read so that the answer
/// carries it back unchanged. `params` is an object or an array when present.
struct JsonRpcRequest {
  json::value id;
  std::string method;
  std::optional<json::value> params;
};

/// A message without an id; nothing answers it.
struct JsonRpcNotification {
  std::string method;
  std::optional<json::value> params;
};

struct JsonRpcResponse {
  json::value id;
  json::value result;
};

struct JsonRpcError {
  std::int64_t code = 0;
  std::string message;
  std::optional<json::value> data;
};

/// `id` is null when the peer could not tell which request failed.
struct JsonRpcErrorResponse {
  json::value id;
  JsonRpcError error;
};

using JsonRpcMessage = std::variant<JsonRpcRequest, JsonRpcNotification, JsonRpcResponse, JsonRpcErrorResponse>;

/// Reads one line (without its line end) as one JSON-RPC 2.0 message. Members may come
/// in any order; a key given twice takes its last value. "jsonrpc" must be exactly the
/// string "2.0". The error is a one-line text saying why the line is no message: the
/// JSON reader's own text with the byte where it stopped, or what the object lacks.
std::expected<JsonRpcMessage, std::string> parse_jsonrpc_message(std::string_view line);

/// {"jsonrpc":"2.0","id":…,"result":…} and a line feed.
std::string jsonrpc_response_line(const json::value& id, ovik_kl::js::ValueView result);

/// {"jsonrpc":"2.0","id":…,"error":`error`} and a line feed; `error` is the error object
/// as it goes out ({"code","message","data"?}).
std::string jsonrpc_error_line(const json::value& id, const json::object& error);

/// The error object {"code","message","data" when there is data}.
json::object jsonrpc_error_object(const JsonRpcError& error);

/// A key that tells request ids apart the way the peer does: the number 1 and the text
/// "1" are two ids.
std::string request_id_key(const json::value& id);

}  // namespace zelto::agent
