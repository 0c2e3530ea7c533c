#pragma once
// The provider-neutral model request that the worker hands to a model client, its chat
// messages, and `AiError`, the one error type of every model call (transport, provider,
// answer reader, trace rows, worker). Error texts follow the naming of ECMAScript fetch
// errors: a name ("TypeError", "AbortError", ...), ": ", then the message.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

namespace ovik_kl::ai {

enum class ModelRole { system, user, assistant };

/// "system", "user", "assistant".
std::string_view model_role_name(ModelRole role);

struct ModelMessage {
  ModelRole role = ModelRole::user;
  std::string content;
  bool operator==(const ModelMessage&) const = default;
};

struct ModelRequest {
  std::string model;
  std::vector<ModelMessage> messages;
  std::optional<std::uint64_t> max_tokens;  // "maxTokens"
  std::optional<std::uint64_t> timeout_ms;  // "timeoutMs"
  bool operator==(const ModelRequest&) const = default;
};

/// Reads a request object; the error is the sentence the client answers instead of
/// calling the provider. A request with one bad message is refused as a whole.
std::expected<ModelRequest, std::string> parse_model_request(const boost::json::value& value);

/// {"model", "messages", "maxTokens"?, "timeoutMs"?} in that order.
boost::json::object model_request_json(const ModelRequest& request);

/// {"role", "content"}.
boost::json::object model_message_json(const ModelMessage& message);

/// The most of a provider's error body that an error keeps (and so what reaches the
/// trace rows, standard error and statuses): an answer may be megabytes of HTML.
inline constexpr std::size_t kMaxHttpErrorBodyBytes = 4096;

struct AiError {
  /// The provider answered with a status outside 200..299. The body is valid UTF-8 and at
  /// most kMaxHttpErrorBodyBytes long.
  struct Http {
    std::uint16_t status = 0;
    std::string body;
    bool operator==(const Http&) const = default;
  };
  /// A failure text as the transport, the answer reader or the request reader made it;
  /// its name and message are read out of the text.
  struct Failure {
    std::string text;
    bool operator==(const Failure&) const = default;
  };
  /// The worker's own deadline for an attempt passed.
  struct TimedOut {
    std::uint64_t ms = 0;
    bool operator==(const TimedOut&) const = default;
  };
  /// The layer's own failures: the call clock, rejected trace rows, no attempt made.
  struct Other {
    std::string text;
    bool operator==(const Other&) const = default;
  };

  std::variant<Http, Failure, TimedOut, Other> error;

  /// Invalid UTF-8 in the body becomes U+FFFD; a longer body keeps its first
  /// kMaxHttpErrorBodyBytes bytes of whole characters.
  static AiError http(std::uint16_t status, std::string body);
  static AiError failure(std::string text) { return {Failure{std::move(text)}}; }
  static AiError timed_out(std::uint64_t ms) { return {TimedOut{ms}}; }
  static AiError other(std::string text) { return {Other{std::move(text)}}; }

  bool operator==(const AiError&) const = default;
};

/// What one client call gives: the `RawResponse` record {"ok", "status", "rawBody"}
/// of an answered exchange (whatever its status), or the failure text of one that
/// failed, was cut off, or was never sent.
using RawCallResult = std::expected<boost::json::object, std::string>;

/// The error's name: "Error", "TimeoutError", or the name read out of a failure text.
std::string ai_error_name(const AiError& error);
/// The error's message.
std::string ai_error_text(const AiError& error);
/// The display text: a failure text as held, otherwise name + ": " + message.
std::string fmt_ai_error(const AiError& error);
/// Whether another attempt may help: HTTP 408, 429 and 5xx, and network-level
/// "TypeError" failures. Time-outs, the layer's own failures and aborts never are.
bool ai_error_kind(const AiError& error);

}  // namespace ovik_kl::ai
