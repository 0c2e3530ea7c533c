#include "kl/ai/openai.hpp"

#include <boost/json/array.hpp>

namespace ovik_kl::ai {

namespace json = boost::json;

OpenAiClient::OpenAiClient(const AiClientSettings& settings, std::shared_ptr<ModelTransport> transport)
    : connection_(settings, std::move(transport)),
      user_server_(settings.user_server),
      thinking_off_(settings.thinking_off) {}

json::object openai_reasoning_fields(bool user_server, bool thinking_off) {
  json::object fields;
  fields.emplace("reasoning", json::object{{"enabled", false}});
  if (user_server) {
    if (thinking_off) fields.emplace("reasoning_effort", "none");
    fields.emplace("chat_template_kwargs", json::object{{"enable_thinking", false}});
  }
  return fields;
}

json::object OpenAiClient::request_body(const ModelRequest& request) const {
  json::object body;
  body.reserve(11);
  body.emplace("model", connection_.model);
  json::array messages;
  messages.reserve(request.messages.size());
  for (const ModelMessage& message : request.messages) messages.emplace_back(model_message_json(message));
  body.emplace("messages", std::move(messages));
  body.emplace("temperature", provider_number(connection_.temperature));
  body.emplace("top_p", 0.8);
  body.emplace("top_k", 20);
  body.emplace("presence_penalty", 1.5);
  for (auto& field : openai_reasoning_fields(user_server_, thinking_off_)) body.emplace(field.key(), field.value());
  if (!user_server_) body.emplace("response_format", json::object{{"type", "json_object"}});
  if (request.max_tokens) body.emplace("max_tokens", *request.max_tokens);
  return body;
}

boost::asio::awaitable<RawCallResult> OpenAiClient::call(json::value request) const {
  auto parsed = parse_model_request(request);
  if (!parsed) co_return std::unexpected(std::move(parsed.error()));
  ProviderExchange exchange;
  exchange.transport = connection_.transport;
  exchange.url = connection_.base_url + "/v1/chat/completions";
  exchange.headers.emplace_back("content-type", "application/json");
  if (!connection_.api_key.empty()) exchange.headers.emplace_back("authorization", "Bearer " + connection_.api_key);
  exchange.body = request_body(*parsed);
  exchange.timeout_ms = parsed->timeout_ms;
  co_return co_await send_with_ai_slot(std::move(exchange));
}

}  // namespace ovik_kl::ai
