#pragma once
// A loopback Gmail of two mails from Ann (g1 and g2, on one page, history 4411) and the
// cloud that hands out its access token: what the end-to-end tests of `sources sync`,
// `build` and `sync` read through the real `zelto`.

#include <optional>
#include <string>
#include <vector>

#include "connectors/email/tests/gmail_batch_support.hpp"
#include "connectors/runner/platform/tests/support/fake_http_server.hpp"

namespace zelto::cli::testing {

/// The cloud's answer: the Gmail access token "gtok" for the token path, 404 for any other.
inline std::optional<zelto::testing::ScriptedAnswer> gmail_token_cloud_answer(
    const zelto::testing::RecordedRequest& request) {
  if (!request.target.ends_with("/gmail/access-token")) return zelto::testing::ScriptedAnswer{.status = 404};
  return zelto::email::testing::token_answer("gtok");
}

/// Gmail's answer for a mailbox of g1 and g2 from Ann, each with the subject
/// `subject` + " " + id and the body `body` + " " + id + `body_end`.
inline std::optional<zelto::testing::ScriptedAnswer> two_mail_gmail_answer(const zelto::testing::RecordedRequest& request,
                                                                           const std::string& subject,
                                                                           const std::string& body,
                                                                           const std::string& body_end) {
  namespace et = zelto::email::testing;
  const std::string& target = request.target;
  if (target.find("/users/me/profile") != std::string::npos) {
    return et::gmail_json_answer(
        200, R"({"emailAddress":"me@example.org","messagesTotal":2,"threadsTotal":2,"historyId":"4411"})");
  }
  if (target == "/batch/gmail/v1") {
    return et::batch_answer([&](const std::vector<std::string>& ids) {
      std::vector<et::AnswerPart> parts;
      for (const auto& id : ids) {
        parts.push_back(et::part_for(
            id, 200,
            et::plain_message(id, {{"From", "Ann Lee <ann@example.org>"}, {"To", "me@example.org"}, {"Subject", subject + " " + id}},
                              body + " " + id + body_end)));
      }
      return parts;
    })(request);
  }
  if (target.find("/users/me/history") != std::string::npos) return et::gmail_json_answer(200, R"({"historyId":"4411"})");
  if (target.find("/users/me/messages") != std::string::npos) {
    return et::gmail_json_answer(200, R"({"messages":[{"id":"g1","threadId":"t-g1"},{"id":"g2","threadId":"t-g2"}]})");
  }
  return et::gmail_json_answer(404, "{}");
}

}  // namespace zelto::cli::testing
