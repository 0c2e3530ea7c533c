/*
 * Sends a model request in the Anthropic messages format. call parses the incoming JSON,
 * request_body builds the payload, and the finished exchange goes to send_with_ai_slot. System
 * messages travel in a separate field, so anthropic_system_text collects what the message loop
 * leaves out.
 */
#include "kl/ai/anthropic.hpp"

#include <boost/json/array.hpp>

namespace ovik_kl::ai {

namespace json = boost::json;

AnthropicClient::AnthropicClient(const AiClientSettings& settings, std::shared_ptr<ModelTransport> transport)
    : connection_(settings, std::move(transport)),
      default_max_tokens_(settings.default_max_tokens) {}

std::optional<std::string> anthropic_system_text(const ModelRequest& request) {
  std::optional<std::string> text;
  for (const ModelMessage& message : request.messages) {
    if (message.role != ModelRole::system) continue;
    // Tests whether a system message was seen, not whether it had text: "A" and "B" give "A\n\nB",
    // and a lone empty message still yields a present, empty string.
    if (text) {
      *text += "\n\n";
      *text += message.content;
    } else {
      text = message.content;
    }
  }
  return text;
}

json::object AnthropicClient::request_body(const ModelRequest& request) const {
  json::object body;
  body.reserve(5);
  body.emplace("model", connection_.model);
  // The API requires max_tokens, so the configured default fills in when the request has none.
  if (request.max_tokens) {
    body.emplace("max_tokens", *request.max_tokens);
  } else {
    body.emplace("max_tokens", default_max_tokens_);
  }
  body.emplace("temperature", provider_number(connection_.temperature));
  if (auto system = anthropic_system_text(request)) body.emplace("system", std::move(*system));
  json::array messages;
  for (const ModelMessage& message : request.messages) {
    if (message.role != ModelRole::system) messages.emplace_back(model_message_json(message));
  }
  body.emplace("messages", std::move(messages));
  return body;
}

// The request is taken by value so the coroutine frame owns it. The body runs only once awaited
// and reads connection_ then, so the client must still exist at that point.
boost::asio::awaitable<RawCallResult> AnthropicClient::call(json::value request) const {
  auto parsed = parse_model_request(request);
  if (!parsed) co_return std::unexpected(std::move(parsed.error()));
  ProviderExchange exchange;
  exchange.transport = connection_.transport;
  exchange.url = connection_.base_url + "/v1/messages";
  exchange.headers.emplace_back("content-type", "application/json");
  exchange.headers.emplace_back("x-api-key", connection_.api_key);
  exchange.headers.emplace_back("anthropic-version", "2023-06-01");
  exchange.body = request_body(*parsed);
  exchange.timeout_ms = parsed->timeout_ms;
  co_return co_await send_with_ai_slot(std::move(exchange));
}

}  // namespace ovik_kl::ai
