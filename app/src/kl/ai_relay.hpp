#pragma once
// The AI relay: the transport of the account's AI service. It puts the account's current
// relay token on every request, renews the token from the cloud before it runs out, and
// renews it once more and sends again when the gateway answers 401. The model client on
// top of it is the ordinary OpenAI-compatible client; only the transport differs.

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "app/src/kl/relay_token.hpp"
#include "app/src/secrets/secret_reader.hpp"
#include "connectors/runner/platform/clock.hpp"
#include "kl/ai/slot.hpp"
#include "kl/runtime/runtime.hpp"

namespace zelto::kl {

/// Log target of the relay's lines.
inline constexpr std::string_view kRelayLogTarget = "app_lib::kl::relay";

/// The cloud's answer path and field, and the margins of the token state.
inline constexpr std::string_view kRelayCredentialPath = "/me/ai-credential";
inline constexpr std::string_view kRelayTokenField = "relay_token";
inline constexpr std::int64_t kRelayMarginMs = 60000;

/// The error of a post that has no usable token to send.
inline constexpr std::string_view kRelayTokenNotValid =
    "network: the AI relay token is not valid, and the cloud did not renew it";

/// Reads the signed-in session's token; blocking.
using SessionTokenReader = std::function<std::expected<std::optional<std::string>, std::string>()>;

/// What a relay needs to renew tokens; copied into every relay transport.
struct AiRelaySettings {
  /// The cloud service's base address.
  std::string cloud_address;
  SessionTokenReader read_session;
  std::shared_ptr<const runner::Clock> clock;
  /// Where the session read runs; none runs it on the calling thread.
  std::shared_ptr<ovik_kl::engine::BlockingPool> blocking;
  /// The time limit of one cloud request.
  std::chrono::nanoseconds cloud_limit = std::chrono::seconds(10);
};

/// The settings for `cloud_address` over the session of `secrets`, with the system
/// clock unless another is given.
AiRelaySettings ai_relay_settings(std::string cloud_address, std::shared_ptr<secrets::SecretReader> secrets,
                                  std::shared_ptr<ovik_kl::engine::BlockingPool> blocking,
                                  std::shared_ptr<const runner::Clock> clock = runner::system_clock());

/// The token a relay puts on requests, and when it renews it (milliseconds since the
/// epoch throughout).
struct RelayTokenState {
  /// The time of the last successful renewal by this transport.
  std::optional<std::int64_t> renewed_at;
  std::string token;
  /// A renewed token must be for the same account.
  std::string subject;
  /// From this time on the next request renews first.
  std::int64_t renew_at = 0;
  std::int64_t expires_at = 0;
  /// After a failed renewal: no new attempt before this time.
  std::optional<std::int64_t> retry_after;
  /// The gateway refused this token with 401.
  bool refused = false;

  /// Not refused, and valid for more than the margin from `now`.
  bool usable(std::int64_t now) const;
};

/// The state of a fresh transport for `key`: renewal due at the midpoint of "iat" and
/// "exp" (rounded down), or at once without "iat".
RelayTokenState initial_relay_token_state(std::string key, const RelayClaims& claims);

/// One renewal attempt, with the transport's state lock held by the caller; it updates
/// `state` and logs what happened, and never fails.
boost::asio::awaitable<void> fetch_ai_relay_credential(RelayTokenState& state, const AiRelaySettings& settings,
                                                       std::int64_t now);

/// The transport of the account's AI service at `endpoint`: the relay for a key that is
/// an AI relay token and settings to renew it with; otherwise the endpoint's plain
/// transport, which sends the key as the client puts it (with a warning when the key is
/// a relay token that cannot be renewed).
std::shared_ptr<ovik_kl::ai::ModelTransport> relay_transport_for(std::string endpoint, const std::string& key,
                                                                const std::optional<AiRelaySettings>& settings);

}  // namespace zelto::kl
