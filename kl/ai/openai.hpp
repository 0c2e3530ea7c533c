#pragma once
// The client of an OpenAI-compatible chat-completions endpoint: a model server on this
// computer, on the local network or on the internet, or the account's AI service.

#include <memory>
#include <string>

#include <boost/json/object.hpp>

#include "kl/ai/model_client.hpp"

namespace ovik_kl::ai {

class OpenAiClient final : public ModelClient {
 public:
  /// Offers the settings' concurrency as the AI slot count (only before the first
  /// exchange of the process) and normalises the base URL.
  OpenAiClient(const AiClientSettings& settings, std::shared_ptr<ModelTransport> transport);

  /// "openai" for a user's own server, "minimax" for the account's service.
  std::string name() const override { return user_server_ ? "openai" : "minimax"; }
  std::string model() const override { return connection_.model; }
  bool is_openai_compatible() const override { return true; }
  boost::asio::awaitable<RawCallResult> call(boost::json::value request) const override;

  const std::string& base_url() const { return connection_.base_url; }
  /// The body sent for a request: model, messages, temperature, top_p, top_k,
  /// presence_penalty, the reasoning fields, response_format (not for a user's own
  /// server), max_tokens when the request has one.
  boost::json::object request_body(const ModelRequest& request) const;

 private:
  ProviderConnection connection_;
  bool user_server_;
  bool thinking_off_;
};

/// "reasoning": {"enabled": false}; for a user's own server also "reasoning_effort":
/// "none" (when thinking is off) and "chat_template_kwargs": {"enable_thinking": false}.
boost::json::object openai_reasoning_fields(bool user_server, bool thinking_off);

}  // namespace ovik_kl::ai
