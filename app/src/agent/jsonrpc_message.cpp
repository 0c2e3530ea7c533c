/*
 * Reads one line of text into one of four JSON-RPC message kinds, and writes responses and error
 * responses back as lines. Parsing checks the JSON, then the version, then lets the members
 * present decide the kind; the first failed check returns its reason as text. Values are moved out
 * of the parsed document into the message, so a result owns everything it holds. Both writers
 * share one routine that places the serialized id and body in a fixed envelope.
 */
#include "app/src/agent/jsonrpc_message.hpp"

#include <limits>
#include <string>
#include <utility>

#include "kl/js/compact_json.hpp"
#include "kl/js/strict_json.hpp"

namespace zelto::agent {

namespace {

// Fractional and negative numbers pass too; null, booleans, arrays and objects do not.
bool is_request_id(const json::value& id) { return id.is_string() || id.is_number(); }

// Params of JSON-RPC are by name or by position; anything else is not a message.
std::expected<std::optional<json::value>, std::string> read_params(json::object& message) {
  json::value* params = message.if_contains("params");
  // Absent params are a success with an empty optional. An explicit null is present, so it fails
  // the check below.
  if (params == nullptr) return std::optional<json::value>();
  if (!params->is_object() && !params->is_array()) {
    return std::unexpected(std::string("\"params\" is neither an object nor an array"));
  }
  return std::optional<json::value>(std::move(*params));
}

std::expected<JsonRpcError, std::string> read_error_object(json::value& value) {
  constexpr std::string_view kMalformed = "\"error\" is not an object with an integer \"code\" and a text \"message\"";
  if (!value.is_object()) return std::unexpected(std::string(kMalformed));
  json::object& error = value.get_object();
  const json::value* code = error.if_contains("code");
  const json::value* message = error.if_contains("message");
  if (code == nullptr || message == nullptr || !message->is_string()) return std::unexpected(std::string(kMalformed));
  JsonRpcError out;
  // The reader may hold an integer as signed or unsigned, so both are tried. An unsigned
  // 9223372036854775807 still fits, one more is refused, and so is a number held as a double.
  if (code->is_int64()) {
    out.code = code->get_int64();
  } else if (code->is_uint64() && code->get_uint64() <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
    out.code = static_cast<std::int64_t>(code->get_uint64());
  } else {
    return std::unexpected(std::string(kMalformed));
  }
  out.message = std::string(message->get_string());
  // A "data" of null still fills the optional, which keeps it distinct from an absent one when the
  // error is written out again.
  if (json::value* data = error.if_contains("data")) out.data = std::move(*data);
  return out;
}

}  // namespace

std::expected<JsonRpcMessage, std::string> parse_jsonrpc_message(std::string_view line) {
  ovik_kl::js::StrictJsonOptions options;
  options.repeated = ovik_kl::js::RepeatedKey::keep_last;
  auto parsed = ovik_kl::js::parse_strict_json(line, options);
  if (!parsed) return std::unexpected(parsed.error().message + " at byte " + std::to_string(parsed.error().offset));
  if (!parsed->is_object()) return std::unexpected(std::string("the line is not a JSON object"));
  json::object& message = parsed->get_object();

  const json::value* version = message.if_contains("jsonrpc");
  if (version == nullptr || !version->is_string() || version->get_string() != "2.0") {
    return std::unexpected(std::string("\"jsonrpc\" is not \"2.0\""));
  }

  // "method" is looked at first, so an object that has both "method" and "result" is read as a
  // request or notification and its "result" is ignored.
  if (json::value* method = message.if_contains("method")) {
    if (!method->is_string()) return std::unexpected(std::string("\"method\" is not a text"));
    std::string name(method->get_string());
    auto params = read_params(message);
    if (!params) return std::unexpected(std::move(params.error()));
    json::value* id = message.if_contains("id");
    // The presence of "id" makes the difference, not its value: without the member this is a
    // notification, while "id": null goes on to the next check and is refused.
    if (id == nullptr) return JsonRpcNotification{std::move(name), std::move(*params)};
    if (!is_request_id(*id)) return std::unexpected(std::string("the request's \"id\" is neither a number nor a text"));
    return JsonRpcRequest{std::move(*id), std::move(name), std::move(*params)};
  }

  json::value* result = message.if_contains("result");
  json::value* error = message.if_contains("error");
  json::value* id = message.if_contains("id");
  // Exactly one of "result" and "error" must be there. The test is for presence, so "result": null
  // is a valid response.
  if (result != nullptr && error == nullptr) {
    if (id == nullptr || !is_request_id(*id)) {
      return std::unexpected(std::string("the response's \"id\" is neither a number nor a text"));
    }
    return JsonRpcResponse{std::move(*id), std::move(*result)};
  }
  if (error != nullptr && result == nullptr) {
    // A missing id and an explicit null both end up as null here, unlike in a response, where
    // either is refused.
    json::value error_id = id == nullptr ? json::value() : std::move(*id);
    if (!error_id.is_null() && !is_request_id(error_id)) {
      return std::unexpected(std::string("the error's \"id\" is neither a number, a text nor null"));
    }
    auto read = read_error_object(*error);
    if (!read) return std::unexpected(std::move(read.error()));
    return JsonRpcErrorResponse{std::move(error_id), std::move(*read)};
  }
  // Reached when "result" and "error" are both present or both missing.
  return std::unexpected(std::string("the object is neither a request, a notification nor a response"));
}

json::object jsonrpc_error_object(const JsonRpcError& error) {
  json::object out;
  out.emplace("code", error.code);
  out.emplace("message", error.message);
  if (error.data) out.emplace("data", *error.data);
  return out;
}

namespace {

// Built as text around the body, so a large tool answer is written once, not copied into
// an envelope object first.
std::string message_line(const json::value& id, std::string_view member, ovik_kl::js::ValueView body) {
  // The id is serialized as JSON, so a text id keeps its quotes: id 7 with an empty object as
  // result gives {"jsonrpc":"2.0","id":7,"result":{}}. The member name is inserted as it is, so it
  // must need no escaping.
  std::string line = R"({"jsonrpc":"2.0","id":)";
  ovik_kl::js::append_compact_json(line, id);
  line += ",\"";
  line += member;
  line += "\":";
  ovik_kl::js::append_compact_json(line, body);
  line += "}\n";
  return line;
}

}  // namespace

std::string jsonrpc_response_line(const json::value& id, ovik_kl::js::ValueView result) {
  return message_line(id, "result", result);
}

std::string jsonrpc_error_line(const json::value& id, const json::object& error) {
  return message_line(id, "error", error);
}

// The quotes of a text id stay in its compact form, which is what keeps it apart from the same
// digits given as a number.
std::string request_id_key(const json::value& id) { return ovik_kl::js::compact_json_text(id); }

}  // namespace zelto::agent
