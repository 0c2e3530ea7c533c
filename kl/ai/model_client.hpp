#pragma once
// The attached model client: the one handle through which the knowledge layer talks to
// a language model. The engine holds it (none = keyless); the worker calls it once per
// attempt. Two implementations exist, for OpenAI-compatible chat-completions endpoints
// and for the Anthropic messages endpoint (openai.hpp, anthropic.hpp).

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>

#include "kl/ai/request.hpp"
#include "kl/ai/slot.hpp"

namespace ovik_kl::ai {

/// Shared by reference count and used from any thread; implementations are immutable.
class ModelClient {
 public:
  virtual ~ModelClient() = default;
  /// The provider kind: "openai", "minimax" or "anthropic".
  virtual std::string name() const = 0;
  /// The configured model name.
  virtual std::string model() const = 0;
  /// Which answer format the reader applies: chat-completions (true) or messages.
  virtual bool is_openai_compatible() const = 0;
  /// One call with a `ModelRequest` object: the raw record of the exchange or a failure
  /// text; an unreadable request fails before any slot is taken. The caller keeps the
  /// client alive while the call runs.
  virtual boost::asio::awaitable<RawCallResult> call(boost::json::value request) const = 0;
};

/// What the AI configuration hands to a client's constructor.
struct AiClientSettings {
  std::string api_key;  // empty: no key
  std::string model;
  std::string base_url;  // as configured; the constructor normalises it
  double temperature = 0.7;
  std::uint64_t concurrency = kDefaultAiSlotCount;  // the wished number of AI slots
  // OpenAI-compatible only.
  bool user_server = false;
  bool thinking_off = false;
  // Anthropic only.
  std::uint32_t default_max_tokens = 4096;
};

/// What every provider client holds of its settings. Building it offers the configured
/// concurrency to the AI slot and normalises the base URL.
struct ProviderConnection {
  ProviderConnection(const AiClientSettings& settings, std::shared_ptr<ModelTransport> transport);

  std::string api_key;
  std::string model;
  std::string base_url;
  std::shared_ptr<ModelTransport> transport;
  double temperature;
};

/// The base URL a client sends to: trimmed, trailing slashes and a final "/v1" removed, a
/// scheme chosen (plain http only for this computer, or for a keyless http:// server),
/// a bare IPv6 address bracketed. A base URL with user information
/// ("http://localhost:8080@remote.example") is refused: the result is the empty text,
/// as for a blank one, so it can never pass for this computer.
std::string normalize_ai_base_url(std::string_view text, bool key_is_empty);

/// A configured temperature: ECMAScript ToNumber of the text, taken when greater than 0,
/// finite and at most 1; otherwise (and for none or "") 0.7. "0" reads as 0.7 too.
double parse_ai_temperature(std::optional<std::string_view> text);

/// The number rule of the request bodies: null when not finite, an integer when whole
/// and within 2^53 - 1, else the shortest double text.
boost::json::value provider_number(double value);

}  // namespace ovik_kl::ai
