#pragma once
// The OpenAI-compatible client as the program builds it, over the real HTTP platform,
// pointed at a loopback server of a test: the whole model-call layer, only the peer is
// a fake.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "connectors/runner/platform/http_platform.hpp"
#include "connectors/runner/platform/tests/support/fake_http_server.hpp"
#include "kl/ai/openai.hpp"
#include "kl/ai/slot.hpp"
#include "kl/js/json.hpp"

namespace ovik_kl::ai::testing {

inline std::shared_ptr<OpenAiClient> loopback_openai_client(const std::string& base_url,
                                                            std::string model = "loopback-model",
                                                            std::uint64_t slots = kDefaultAiSlotCount) {
  return std::make_shared<OpenAiClient>(AiClientSettings{"", std::move(model), base_url, 0.7, slots, true, false, 0},
                                        platform_transport(zelto::runner::new_http_platform(base_url)));
}

/// The system and user texts of a chat request as the loopback server saw it (the last
/// message of each role wins); none when the body is not a JSON object.
struct ChatTexts {
  std::string system;
  std::string user;
};

inline std::optional<ChatTexts> chat_texts(const zelto::testing::RecordedRequest& request) {
  auto body = js::parse_json(request.body);
  if (!body || !body->is_object()) return std::nullopt;
  ChatTexts texts;
  for (const auto& message : body->as_object().at("messages").as_array()) {
    const auto& fields = message.as_object();
    (fields.at("role").as_string() == "system" ? texts.system : texts.user) = std::string(fields.at("content").as_string());
  }
  return texts;
}

}  // namespace ovik_kl::ai::testing
