#pragma once
// The client of the Anthropic messages endpoint.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <boost/json/object.hpp>

#include "kl/ai/model_client.hpp"

namespace ovik_kl::ai {

class AnthropicClient final : public ModelClient {
 public:
  AnthropicClient(const AiClientSettings& settings, std::shared_ptr<ModelTransport> transport);

  std::string name() const override { return "anthropic"; }
  std::string model() const override { return connection_.model; }
  bool is_openai_compatible() const override { return false; }
  boost::asio::awaitable<RawCallResult> call(boost::json::value request) const override;

  const std::string& base_url() const { return connection_.base_url; }
  /// model, max_tokens (the request's or the default), temperature, system (when the
  /// request has a system message), messages (user and assistant only).
  boost::json::object request_body(const ModelRequest& request) const;

 private:
  ProviderConnection connection_;
  std::uint32_t default_max_tokens_;
};

/// The system messages' contents in order, joined by a blank line; none without one.
std::optional<std::string> anthropic_system_text(const ModelRequest& request);

}  // namespace ovik_kl::ai
