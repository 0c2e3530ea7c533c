#pragma once
// The OpenAI-compatible client as the program builds it, over the real HTTP platform,
// pointed at a loopback server of a test: the whole model-call layer, only the peer is
// a fake.

#include <cstdint>
#include <memory>
#include <string>

#include "connectors/runner/platform/http_platform.hpp"
#include "kl/ai/openai.hpp"
#include "kl/ai/slot.hpp"

namespace ovik_kl::ai::testing {

inline std::shared_ptr<OpenAiClient> loopback_openai_client(const std::string& base_url,
                                                            std::string model = "loopback-model",
                                                            std::uint64_t slots = kDefaultAiSlotCount) {
  return std::make_shared<OpenAiClient>(AiClientSettings{"", std::move(model), base_url, 0.7, slots, true, false, 0},
                                        platform_transport(zelto::runner::new_http_platform(base_url)));
}

}  // namespace ovik_kl::ai::testing
