#include "kl/ai/anthropic.hpp"

#include <boost/json/array.hpp>

namespace ovik_kl::ai {

namespace json = boost::json;

AnthropicClient::AnthropicClient(const AiClientSettings& settings, std::shared_ptr<ModelTransport> transport)
    : api_key_(settings.api_key),
      model_(settings.model),
      base_url_((offer_ai_slot_count(settings.concurrency), normalize_ai_base_url(settings.base_url,
                                                                                  settings.api_key.empty()))),
      transport_(std::move(transport)),
      temperature_(settings.temperature),
      default_max_tokens_(settings.default_max_tokens) {}

std::optional<std::string> anthropic_system_text(const ModelRequest& request) {
  std::optional<std::string> text;
  for (const ModelMessage& message : request.messages) {
    if (message.role != ModelRole::system) continue;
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
  body.emplace("model", model_);
  if (request.max_tokens) {
    body.emplace("max_tokens", *request.max_tokens);
  } else {
    body.emplace("max_tokens", default_max_tokens_);
  }
  body.emplace("temperature", provider_number(temperature_));
  if (auto system = anthropic_system_text(request)) body.emplace("system", std::move(*system));
  json::array messages;
  for (const ModelMessage& message : request.messages) {
    if (message.role != ModelRole::system) messages.emplace_back(model_message_json(message));
  }
  body.emplace("messages", std::move(messages));
  return body;
}

boost::asio::awaitable<RawCallResult> AnthropicClient::call(json::value request) const {
  auto parsed = parse_model_request(request);
  if (!parsed) co_return std::unexpected(std::move(parsed.error()));
  ProviderExchange exchange;
  exchange.transport = transport_;
  exchange.url = base_url_ + "/v1/messages";
  exchange.headers.emplace_back("content-type", "application/json");
  exchange.headers.emplace_back("x-api-key", api_key_);
  exchange.headers.emplace_back("anthropic-version", "2023-06-01");
  exchange.body = request_body(*parsed);
  exchange.timeout_ms = parsed->timeout_ms;
  co_return co_await send_with_ai_slot(std::move(exchange));
}

}  // namespace ovik_kl::ai
