#pragma once
// The instant loopback model of the generated mailboxes (kl/engine/tests/support/
// resume_mailbox.hpp) as the real `zelto` meets it: the mailbox as the lines of an ingest
// file, and the provider's answer to one request of the read, made from the mails of its
// prompt. Free of any test framework, so that the tests of the tool and the benchmarks
// of the tool's read talk to the same model.

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <boost/json.hpp>

#include "connectors/runner/platform/tests/support/fake_http_server.hpp"
#include "kl/ai/tests/support/loopback_client.hpp"
#include "kl/ai/tests/support/scripted_client.hpp"
#include "kl/engine/tests/support/resume_mailbox.hpp"
#include "kl/js/stringify.hpp"

namespace zelto::cli::testing {

/// The content of the model's answer to a call with these texts, or none for a call the
/// read does not make.
using ResumeAnswer = std::function<std::optional<std::string>(std::string_view system, std::string_view user)>;

/// The first `mails` mails of a generated mailbox as the lines of an ingest file.
inline std::string resume_ingest_text(std::size_t mails,
                                      const std::function<ovik_kl::engine::testing::ResumeMail(std::size_t)>& mail_of) {
  namespace json = boost::json;
  std::string text;
  for (std::size_t n = 0; n < mails; ++n) {
    const auto mail = mail_of(n);
    json::object item{
        {"kind", "email"},
        {"label", mail.subject},
        {"content", mail.content},
        {"sentAt", mail.sent_at},
        {"participants",
         json::array{json::object{{"handle", mail.sender_address}, {"role", "from"}},
                     json::object{{"handle", std::string(ovik_kl::engine::testing::kResumeOwner)}, {"role", "to"}}}},
        {"threadKey", mail.thread_key},
        {"class", "human"},
        {"sourceRef", json::object{{"provider", "file"}, {"id", mail.id}, {"threadId", mail.thread_key}}}};
    text += ovik_kl::js::js_stringify(item) + "\n";
  }
  return text;
}

/// The provider's answer to a read call, as a chat completion with its usage; none for a
/// request that is no call of the read.
inline std::optional<zelto::testing::ScriptedAnswer> resume_model_answer(const zelto::testing::RecordedRequest& request,
                                                                         const ResumeAnswer& answer) {
  const auto texts = ovik_kl::ai::testing::chat_texts(request);
  const std::optional<std::string> content = texts ? answer(texts->system, texts->user) : std::nullopt;
  if (!content) return std::nullopt;
  return zelto::testing::ScriptedAnswer{
      200,
      {{"Content-Type", "application/json"}},
      ovik_kl::ai::testing::chat_answer(*content, ovik_kl::ai::testing::usage_text(900, 40))};
}

/// The provider's refusal of a request that is no call of the read.
inline zelto::testing::ScriptedAnswer resume_model_refusal() {
  return zelto::testing::ScriptedAnswer{400, {{"Content-Type", "text/plain"}}, "no answer for this call"};
}

}  // namespace zelto::cli::testing
