/*
 * Turns request JSON into a ModelRequest and back, and derives the name, message, display text and
 * retry decision of an AiError. Parsing stops at the first fault and answers a sentence, so a
 * caller gets either a complete request or none of it. On the error side the functions build on
 * one another: the name and the message are split from the held text, the display joins them, and
 * the retry decision matches patterns against the message. Rewording a message can therefore
 * change what is retried.
 */
#include "kl/ai/request.hpp"

#include <boost/json/array.hpp>

#include "kl/js/json.hpp"
#include "kl/js/stringify.hpp"
#include "kl/js/utf16.hpp"
#include "kl/patterns/patterns.hpp"

namespace ovik_kl::ai {
namespace {

namespace json = boost::json;

// The match is exact and case-sensitive: "System" or "tool" gives nullopt, which parse_message
// turns into an error.
std::optional<ModelRole> parse_role(std::string_view text) {
  if (text == "system") return ModelRole::system;
  if (text == "user") return ModelRole::user;
  if (text == "assistant") return ModelRole::assistant;
  return std::nullopt;
}

// A limit is taken only when the JSON holds an integer: "4096.0" and 4096.5 are read as
// doubles by the JSON reader and leave the limit unset, as do strings and negatives.
std::optional<std::uint64_t> integer_limit(const json::object& object, std::string_view key) {
  js::ValueView value = object.if_contains(key);
  if (value == nullptr) return std::nullopt;
  return js::as_non_negative_integer(*value);
}

// A value that is not an object takes the same path as a missing role: `role` stays null and the
// role error quotes the whole value.
std::expected<ModelMessage, std::string> parse_message(js::ValueView value) {
  std::optional<js::ObjectView> object = value.if_object();
  js::ValueView role = object ? object->if_contains("role") : nullptr;
  std::optional<ModelRole> parsed_role;
  if (role != nullptr && role->is_string()) parsed_role = parse_role(role->get_string());
  if (!parsed_role) return std::unexpected("a message needs a role of system|user|assistant: " + js::js_stringify(value));
  // `object` holds a value here, because parsed_role can be set only from a role found inside it.
  js::ValueView content = object->if_contains("content");
  if (content == nullptr || !content->is_string()) {
    return std::unexpected("a message needs a string content: " + js::js_stringify(value));
  }
  return ModelMessage{*parsed_role, std::string(content->get_string())};
}

// The name of a failure text: the part before its first ": " when that part is a
// non-empty run of ASCII letters and digits.
std::optional<std::size_t> failure_name_length(std::string_view text) {
  // The first ": " decides: "TypeError: a: b" gives 9, the length of "TypeError". "HTTP 503: busy"
  // gives nullopt, since the space before the colon is no letter or digit.
  std::size_t colon = text.find(": ");
  if (colon == std::string_view::npos || colon == 0) return std::nullopt;
  for (char c : text.substr(0, colon)) {
    bool alnum = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
    if (!alnum) return std::nullopt;
  }
  return colon;
}

}  // namespace

std::string_view model_role_name(ModelRole role) {
  switch (role) {
    case ModelRole::system:
      return "system";
    case ModelRole::user:
      return "user";
    case ModelRole::assistant:
      return "assistant";
  }
  // Reached only by a value outside the three enumerators; the switch has no default.
  return "user";
}

std::expected<ModelRequest, std::string> parse_model_request(const json::value& value) {
  const json::object* object = value.if_object();
  js::ValueView model = object ? object->if_contains("model") : nullptr;
  // A value that is not an object also ends here, so `object` is not null when it is read below.
  // An empty model string passes.
  if (model == nullptr || !model->is_string()) return std::unexpected(std::string("a model request needs a model"));
  js::ValueView messages = object->if_contains("messages");
  if (messages == nullptr || !messages->is_array()) {
    return std::unexpected(std::string("a model request needs a messages array"));
  }
  ModelRequest request;
  request.model = std::string(model->get_string());
  request.messages.reserve(messages->get_array().size());
  // An empty array passes and gives a request without messages.
  for (js::ValueView element : messages->get_array()) {
    auto message = parse_message(element);
    if (!message) return std::unexpected(std::move(message.error()));
    request.messages.push_back(std::move(*message));
  }
  // A limit of the wrong kind does not refuse the request; it just stays unset.
  request.max_tokens = integer_limit(*object, "maxTokens");
  request.timeout_ms = integer_limit(*object, "timeoutMs");
  return request;
}

json::object model_message_json(const ModelMessage& message) {
  json::object object;
  object.reserve(2);
  object.emplace("role", model_role_name(message.role));
  object.emplace("content", message.content);
  return object;
}

json::object model_request_json(const ModelRequest& request) {
  json::object object;
  object.reserve(4);
  object.emplace("model", request.model);
  json::array messages;
  messages.reserve(request.messages.size());
  for (const ModelMessage& message : request.messages) messages.emplace_back(model_message_json(message));
  object.emplace("messages", std::move(messages));
  // An unset limit is left out rather than written as null.
  if (request.max_tokens) object.emplace("maxTokens", *request.max_tokens);
  if (request.timeout_ms) object.emplace("timeoutMs", *request.timeout_ms);
  return object;
}

AiError AiError::http(std::uint16_t status, std::string body) {
  // Repair comes before the cut because it can lengthen the text: U+FFFD takes three bytes, so
  // 4096 invalid bytes grow to 12288. The cut then keeps 1365 whole characters, 4095 bytes. In the
  // other order the result could exceed the limit.
  js::make_valid_utf8(body);
  body.resize(js::utf8_prefix(body, kMaxHttpErrorBodyBytes).size());
  return {Http{status, std::move(body)}};
}

std::string ai_error_name(const AiError& error) {
  if (const auto* failure = std::get_if<AiError::Failure>(&error.error)) {
    if (auto length = failure_name_length(failure->text)) return failure->text.substr(0, *length);
    return "Error";
  }
  if (std::holds_alternative<AiError::TimedOut>(error.error)) return "TimeoutError";
  return "Error";
}

std::string ai_error_text(const AiError& error) {
  return std::visit(
      [](const auto& e) -> std::string {
        using E = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<E, AiError::Http>) {
          return "AI backend returned HTTP " + std::to_string(e.status) + ": " + e.body;
        } else if constexpr (std::is_same_v<E, AiError::Failure>) {
          // Skips the name and the two characters of ": ": for "TypeError: x" the length is 9 and
          // the message starts at 11.
          if (auto length = failure_name_length(e.text)) return e.text.substr(*length + 2);
          return e.text;
        } else if constexpr (std::is_same_v<E, AiError::TimedOut>) {
          return "d2 worker: call timed out after " + std::to_string(e.ms) + " ms";
        } else {
          // Takes Other, whose text is never split: "RangeError: Invalid time value" stays whole
          // and its name is "Error".
          return e.text;
        }
      },
      error.error);
}

std::string fmt_ai_error(const AiError& error) {
  // A failure without a readable name is shown bare, although ai_error_name calls it "Error".
  if (const auto* failure = std::get_if<AiError::Failure>(&error.error)) return failure->text;
  return ai_error_name(error) + ": " + ai_error_text(error);
}

bool ai_error_kind(const AiError& error) {
  if (std::holds_alternative<AiError::TimedOut>(error.error) || std::holds_alternative<AiError::Other>(error.error)) {
    return false;
  }
  if (std::holds_alternative<AiError::Failure>(error.error)) {
    std::string name = ai_error_name(error);
    if (name == "AbortError" || name == "TimeoutError") return false;
    // A TypeError whose message does not match is not yet refused; like failures of other names,
    // it goes on to the HTTP pattern.
    if (name == "TypeError" && d2::NETWORK_FAILURE_RE->is_match(ai_error_text(error))) return true;
  }
  // For Http the pattern sees the built sentence, "AI backend returned HTTP 503: busy", not the
  // status number alone.
  return d2::TRANSIENT_HTTP_RE->is_match(ai_error_text(error));
}

}  // namespace ovik_kl::ai
