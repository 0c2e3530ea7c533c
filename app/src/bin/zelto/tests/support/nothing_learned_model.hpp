#pragma once
// A loopback model server's answers for a model that reads mail and learns nothing from
// it: the staged read's three stages, told apart by their system texts, answer no new
// identity, no claim and no join, so every mail is read. Any other call (a subject
// article's writer, a judge) is refused without a retry.

#include <optional>

#include "connectors/runner/platform/tests/support/fake_http_server.hpp"
#include "kl/ai/tests/support/loopback_client.hpp"
#include "kl/ai/tests/support/scripted_client.hpp"
#include "kl/d2/claims/prompts.hpp"

namespace zelto::cli::testing {

inline std::optional<zelto::testing::ScriptedAnswer> nothing_learned_answer(
    const zelto::testing::RecordedRequest& request) {
  auto answer = [](std::string_view content) {
    return zelto::testing::ScriptedAnswer{
        200,
        {{"Content-Type", "application/json"}},
        ovik_kl::ai::testing::chat_answer(content, ovik_kl::ai::testing::usage_text(900, 40))};
  };
  const std::optional<ovik_kl::ai::testing::ChatTexts> texts = ovik_kl::ai::testing::chat_texts(request);
  if (texts && texts->system == ovik_kl::d2::identity_system_text()) return answer(R"({"markers":[],"merges":[]})");
  if (texts && texts->system == ovik_kl::d2::claims_system_text()) return answer(R"({"claims":[]})");
  if (texts && texts->system == ovik_kl::d2::joins_system_text()) return answer(R"({"joins":[],"contradictions":[]})");
  return zelto::testing::ScriptedAnswer{400, {{"Content-Type", "text/plain"}}, "no answer for this call"};
}

/// Makes `server` answer as that model.
inline void answer_nothing_learned(zelto::testing::FakeHttpServer& server) { server.set_responder(nothing_learned_answer); }

}  // namespace zelto::cli::testing
