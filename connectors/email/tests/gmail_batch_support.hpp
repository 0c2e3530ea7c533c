#pragma once
// What the tests of the batch read, the watch and the mailbox share on top of the Gmail
// fixture: one loopback server playing the cloud (tokens "tok-<n>", the push
// registration) and Gmail (batch answers built from the boundary the request carries, and
// scripted JSON answers for everything else), plus builders of message JSON and of
// multipart answers. Header-only.

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/serialize.hpp>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "connectors/email/gmail_mailbox.hpp"
#include "connectors/email/tests/gmail_test_support.hpp"

namespace zelto::email::testing {

/// One part of a scripted batch answer.
struct AnswerPart {
  /// The Content-ID value inside the angle brackets ("response-<id>", as Gmail writes it).
  std::string content_id;
  /// The status line of the embedded answer ("HTTP/1.1 200 OK").
  std::string status_line;
  std::string body;
};

inline std::string status_line_of(unsigned status) {
  const char* reason = status == 200   ? "OK"
                       : status == 401 ? "Unauthorized"
                       : status == 403 ? "Forbidden"
                       : status == 404 ? "Not Found"
                       : status == 429 ? "Too Many Requests"
                       : status == 503 ? "Service Unavailable"
                                       : "Status";
  return "HTTP/1.1 " + std::to_string(status) + " " + reason;
}

/// The part of a message id as Gmail answers it.
inline AnswerPart part_for(std::string_view id, unsigned status, std::string body) {
  return {"response-" + std::string(id), status_line_of(status), std::move(body)};
}

/// A multipart/mixed answer body in Gmail's layout: each part with its own headers, the
/// embedded answer's status line, headers and body, then the closing delimiter.
inline std::string multipart_answer_body(std::string_view boundary, const std::vector<AnswerPart>& parts) {
  std::string body;
  for (const AnswerPart& part : parts) {
    body += "--" + std::string(boundary) + "\r\nContent-Type: application/http\r\nContent-ID: <" + part.content_id +
            ">\r\n\r\n" + part.status_line +
            "\r\nContent-Type: application/json; charset=UTF-8\r\nVary: Origin\r\n\r\n" + part.body + "\r\n";
  }
  return body + "--" + std::string(boundary) + "--\r\n";
}

/// The boundary of a recorded batch request's content-type.
inline std::string request_boundary(const RecordedRequest& request) {
  const std::string type = recorded_header(request, "content-type");
  const std::string_view marker = "boundary=";
  const std::size_t at = type.find(marker);
  return at == std::string::npos ? std::string() : type.substr(at + marker.size());
}

/// The ids a recorded batch request asks for, from its "Content-ID: <id>" lines.
inline std::vector<std::string> requested_ids(const RecordedRequest& request) {
  std::vector<std::string> ids;
  const std::string_view marker = "\r\nContent-ID: <";
  for (std::size_t at = request.body.find(marker); at != std::string::npos; at = request.body.find(marker, at + 1)) {
    const std::size_t start = at + marker.size();
    ids.push_back(request.body.substr(start, request.body.find(">\r\n", start) - start));
  }
  return ids;
}

/// Answers one batch request from the ids it asks for.
using BatchScript = std::function<ScriptedAnswer(const RecordedRequest&)>;

/// A batch answer whose parts `make` builds from the requested ids, delimited by the
/// request's own boundary, or (with `own_boundary`) by that boundary given in double
/// quotes in the content-type.
inline BatchScript batch_answer(std::function<std::vector<AnswerPart>(const std::vector<std::string>&)> make,
                                std::optional<std::string> own_boundary = std::nullopt) {
  return [make = std::move(make), own_boundary](const RecordedRequest& request) {
    const std::string boundary = own_boundary ? *own_boundary : request_boundary(request);
    const std::string type =
        own_boundary ? "multipart/mixed; boundary=\"" + boundary + "\"" : "multipart/mixed; boundary=" + boundary;
    return ScriptedAnswer{.status = 200,
                          .headers = {{"Content-Type", type}},
                          .body = multipart_answer_body(boundary, make(requested_ids(request)))};
  };
}

/// Each requested id answered 200 with `message(id)`.
inline BatchScript message_answers(std::function<std::string(std::string_view)> message) {
  return batch_answer([message = std::move(message)](const std::vector<std::string>& ids) {
    std::vector<AnswerPart> parts;
    for (const std::string& id : ids) parts.push_back(part_for(id, 200, message(id)));
    return parts;
  });
}

/// `script`'s answer broken off halfway through the body of the part of `id` whenever
/// the request asks for `id`, as a proxy or a server that stops mid-answer leaves it: the
/// parts before it whole, no closing delimiter.
inline BatchScript cut_inside(std::string id, BatchScript script) {
  return [id = std::move(id), script = std::move(script)](const RecordedRequest& request) {
    ScriptedAnswer answer = script(request);
    const std::size_t part = answer.body.find("<response-" + id + ">");
    if (part == std::string::npos) return answer;
    const std::size_t start = answer.body.find("\r\n\r\n", answer.body.find("HTTP/", part)) + 4;
    const std::size_t end = answer.body.find("\r\n--", start);
    answer.body.resize(start + (end - start) / 2);
    return answer;
  };
}

/// One loopback server as the cloud and Gmail. Token requests get {"accessToken":
/// "tok-<n>"}; push registrations and other Gmail requests get their script's answers in
/// order, else 200 {}; batch requests their batch script's, else the default script's,
/// else 200 {} for every id.
class GmailRoutes {
 public:
  explicit GmailRoutes(FakeHttpServer& server) : server_(server), state_(std::make_shared<State>()) {
    server_.set_responder([state = state_](const RecordedRequest& request) -> std::optional<ScriptedAnswer> {
      std::lock_guard lock(state->mutex);
      const auto take = [](std::deque<ScriptedAnswer>& queue) {
        if (queue.empty()) return gmail_json_answer(200, "{}");
        ScriptedAnswer answer = std::move(queue.front());
        queue.pop_front();
        return answer;
      };
      if (request.target.ends_with("/gmail/access-token")) {
        ++state->tokens;
        return token_answer("tok-" + std::to_string(state->tokens));
      }
      if (request.target.ends_with("/account/push-subscription")) return take(state->cloud);
      if (request.target == "/batch/gmail/v1") {
        if (state->batches.empty()) {
          if (state->batch_default) return state->batch_default(request);
          return batch_answer([](const std::vector<std::string>& ids) {
            std::vector<AnswerPart> parts;
            for (const std::string& id : ids) parts.push_back(part_for(id, 200, "{}"));
            return parts;
          })(request);
        }
        BatchScript script = std::move(state->batches.front());
        state->batches.pop_front();
        return script(request);
      }
      return take(state->gmail);
    });
  }

  void push_batch(BatchScript script) {
    std::lock_guard lock(state_->mutex);
    state_->batches.push_back(std::move(script));
  }
  /// The script of every batch request once the pushed ones are used up.
  void set_batch_default(BatchScript script) {
    std::lock_guard lock(state_->mutex);
    state_->batch_default = std::move(script);
  }
  void push_gmail(ScriptedAnswer answer) {
    std::lock_guard lock(state_->mutex);
    state_->gmail.push_back(std::move(answer));
  }
  void push_cloud(ScriptedAnswer answer) {
    std::lock_guard lock(state_->mutex);
    state_->cloud.push_back(std::move(answer));
  }

  /// The requests whose target ends with `suffix`, in arrival order.
  std::vector<RecordedRequest> requests_to(std::string_view suffix) const {
    std::vector<RecordedRequest> out;
    for (RecordedRequest& request : server_.requests()) {
      if (request.target.ends_with(suffix)) out.push_back(std::move(request));
    }
    return out;
  }
  std::vector<RecordedRequest> batch_requests() const { return requests_to("/batch/gmail/v1"); }
  std::vector<RecordedRequest> token_requests() const { return requests_to("/gmail/access-token"); }

 private:
  struct State {
    std::mutex mutex;
    std::deque<BatchScript> batches;
    BatchScript batch_default;
    std::deque<ScriptedAnswer> gmail;
    std::deque<ScriptedAnswer> cloud;
    int tokens = 0;
  };

  FakeHttpServer& server_;
  std::shared_ptr<State> state_;
};

/// A Gmail mailbox whose cloud and Gmail are one loopback server.
struct MailboxFixture {
  explicit MailboxFixture(std::optional<std::string> push_topic = std::nullopt, std::string cloud_path = "/",
                          std::shared_ptr<ScriptedKeychain> reader = std::make_shared<ScriptedKeychain>())
      : routes(server),
        keychain(std::move(reader)),
        api_base("GMAIL_API_BASE", server.url("")),
        mailbox(GmailMailbox::create({.cloud_auth_url = server.url(cloud_path),
                                      .push_topic = std::move(push_topic),
                                      .keychain_reader = keychain,
                                      .http_platform = runner::HttpPlatform::create(server.url("/")),
                                      .clock = std::make_shared<SettableClock>(1'740'789'000'000)})) {}

  const GmailClient& client() const { return mailbox->client(); }

  FakeHttpServer server;
  GmailRoutes routes;
  std::shared_ptr<ScriptedKeychain> keychain;
  ScopedEnv api_base;
  std::shared_ptr<GmailMailbox> mailbox;
};

/// "<variant>: <display text>" of a mailbox failure.
inline std::string source_error_line(const SourceError& error) {
  static constexpr std::string_view kNames[] = {"Expired",     "PermissionMissing", "CursorExpired",
                                                "RateLimited", "Unavailable",       "Other"};
  return std::string(kNames[error.error.index()]) + ": " + error.display();
}

// ---- Message JSON -----------------------------------------------------------------

/// The bytes in URL-safe base64 without padding, as Gmail writes body data.
inline std::string base64url(std::string_view bytes) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    const unsigned v = (static_cast<unsigned char>(bytes[i]) << 16) | (static_cast<unsigned char>(bytes[i + 1]) << 8) |
                       static_cast<unsigned char>(bytes[i + 2]);
    for (int shift = 18; shift >= 0; shift -= 6) out += kAlphabet[(v >> shift) & 63];
  }
  if (bytes.size() - i == 1) {
    const unsigned v = static_cast<unsigned char>(bytes[i]) << 16;
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
  } else if (bytes.size() - i == 2) {
    const unsigned v = (static_cast<unsigned char>(bytes[i]) << 16) | (static_cast<unsigned char>(bytes[i + 1]) << 8);
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
  }
  return out;
}

using HeaderList = std::vector<std::pair<std::string, std::string>>;

inline boost::json::array headers_json(const HeaderList& headers) {
  boost::json::array out;
  for (const auto& [name, value] : headers) out.push_back(boost::json::object{{"name", name}, {"value", value}});
  return out;
}

/// A leaf part whose body data is `text` in base64url.
inline boost::json::object leaf_part(std::string_view mime_type, std::string_view text,
                                     const HeaderList& headers = {}) {
  return {{"mimeType", mime_type},
          {"headers", headers_json(headers)},
          {"body", boost::json::object{{"size", text.size()}, {"data", base64url(text)}}}};
}

/// A multipart part holding `children`.
inline boost::json::object multi_part(std::string_view mime_type, std::vector<boost::json::object> children,
                                      const HeaderList& headers = {}) {
  boost::json::array parts;
  for (auto& child : children) parts.push_back(std::move(child));
  return {{"mimeType", mime_type},
          {"headers", headers_json(headers)},
          {"body", boost::json::object{{"size", 0}}},
          {"parts", std::move(parts)}};
}

/// A messages.get answer in the full format around `payload`.
inline std::string message_json(std::string_view id, boost::json::object payload,
                                std::vector<std::string> labels = {"INBOX"},
                                std::string_view internal_date = "1740218707123") {
  boost::json::array label_array;
  for (const auto& label : labels) label_array.push_back(boost::json::string(label));
  return boost::json::serialize(boost::json::object{{"id", id},
                                                    {"threadId", "t-" + std::string(id)},
                                                    {"labelIds", std::move(label_array)},
                                                    {"snippet", "..."},
                                                    {"internalDate", internal_date},
                                                    {"payload", std::move(payload)}});
}

/// A one-part text/plain message with the given headers and text.
inline std::string plain_message(std::string_view id, const HeaderList& headers, std::string_view text) {
  return message_json(id, leaf_part("text/plain", text, headers));
}

/// A small mailbox at history id 4411 whose listing names `listed` (thread "t-" + id)
/// and whose changes since then are none: the answer to every request of a sync but the
/// batch reads, which `batch` answers; none of its kind is a 404.
inline ScriptedAnswer small_mailbox_answer(const RecordedRequest& request, const std::vector<std::string>& listed,
                                           const BatchScript& batch) {
  const std::string& target = request.target;
  if (target.ends_with("/gmail/access-token")) return token_answer("tok-1");
  if (target.ends_with("/account/push-subscription")) return ScriptedAnswer{.status = 204};
  if (target.find("/users/me/profile") != std::string::npos) {
    const std::string count = std::to_string(listed.size());
    return gmail_json_answer(200, R"({"emailAddress":"me@example.org","messagesTotal":)" + count +
                                      R"(,"threadsTotal":)" + count + R"(,"historyId":"4411"})");
  }
  if (target.find("/users/me/watch") != std::string::npos) {
    return gmail_json_answer(200, R"({"historyId":"4411","expiration":"1741425165000"})");
  }
  if (target.find("/users/me/history") != std::string::npos) return gmail_json_answer(200, R"({"historyId":"4411"})");
  if (target.find("/users/me/messages") != std::string::npos) {
    std::string listing = R"({"messages":[)";
    for (const std::string& id : listed) {
      listing += std::string(listing.back() == '[' ? "" : ",") + R"({"id":")" + id + R"(","threadId":"t-)" + id + R"("})";
    }
    return gmail_json_answer(200, listing + "]}");
  }
  if (target == "/batch/gmail/v1") return batch(request);
  return gmail_json_answer(404, "{}");
}

}  // namespace zelto::email::testing
