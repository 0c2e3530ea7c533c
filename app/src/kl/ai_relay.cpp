#include "app/src/kl/ai_relay.hpp"

#include <limits>
#include <utility>

#include <fmt/format.h>

#include "app/src/net/cloud_token.hpp"
#include "connectors/runner/platform/http_platform.hpp"
#include "kl/core/trace.hpp"
#include "kl/runtime/async_mutex.hpp"

namespace zelto::kl {
namespace {

namespace ai = ovik_kl::ai;
namespace asio = boost::asio;

const std::shared_ptr<spdlog::logger>& relay_log() {
  static const auto logger = ovik_kl::tracing_logger(kRelayLogTarget);
  return logger;
}

// Times are stored as signed 64-bit milliseconds; a claim far out of range is held at
// the end of the range rather than wrapped round.
std::int64_t saturated(__int128 value) {
  constexpr __int128 kMax = std::numeric_limits<std::int64_t>::max();
  constexpr __int128 kMin = std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(value > kMax ? kMax : value < kMin ? kMin : value);
}

// Division that rounds toward negative infinity.
__int128 floor_half(__int128 value) { return value >= 0 ? value / 2 : -((-value + 1) / 2); }

// The session read as a blocking task; a task that did not complete is an error of its
// own.
asio::awaitable<std::expected<std::optional<std::string>, std::string>> read_session_token(
    const AiRelaySettings& settings) {
  if (!settings.read_session) co_return std::optional<std::string>();
  if (!settings.blocking) co_return settings.read_session();
  std::optional<std::expected<std::optional<std::string>, std::string>> result;
  std::string failure;
  try {
    SessionTokenReader reader = settings.read_session;
    // A named task rather than a temporary inside the co_await expression: GCC 12
    // destroys such temporaries twice, here the job with its copy of the reader (and of
    // whatever the reader shares).
    auto job = settings.blocking->run([&result, reader] { result.emplace(reader()); });
    co_await std::move(job);
  } catch (const std::exception& error) {
    failure = error.what();
  } catch (...) {
    failure = "the task ended without a value";
  }
  if (!result) co_return std::unexpected("the session read did not finish: " + failure);
  co_return std::move(*result);
}

// One renewal: the new token, or the error text the warning quotes.
asio::awaitable<std::expected<std::string, std::string>> renewed_token(const RelayTokenState& state,
                                                                       const AiRelaySettings& settings) {
  auto session = co_await read_session_token(settings);
  if (!session) co_return std::unexpected(std::move(session.error()));
  if (!*session) co_return std::unexpected(std::string("nobody is signed in"));
  auto answer = co_await net::cloud_token_request(settings.cloud_limit, settings.cloud_address,
                                                  std::string(kRelayCredentialPath), std::string(kRelayTokenField),
                                                  std::move(**session));
  if (!answer) co_return std::unexpected(std::move(answer.error()));
  auto claims = parse_relay_token_claims(*answer);
  if (!claims) co_return std::unexpected(std::string("the cloud answered a token that is not an AI relay token"));
  if (claims->subject != state.subject) {
    co_return std::unexpected(std::string("the cloud answered a token of another account"));
  }
  co_return std::move(*answer);
}

class RelayTransport final : public ai::ModelTransport {
 public:
  RelayTransport(std::shared_ptr<ai::ModelTransport> endpoint, AiRelaySettings settings, RelayTokenState state)
      : endpoint_(std::move(endpoint)), settings_(std::move(settings)), state_(std::move(state)) {}

  asio::awaitable<ai::TransportOutcome> post(std::string url, ai::ProviderHeaders headers, boost::json::value body,
                                             std::optional<std::uint64_t>) override {
    // The model-call layer's deadline bounds the exchange; the relay adds none.
    std::optional<std::string> sent = co_await token_to_send(false, {});
    if (!sent) co_return ai::TransportFailure{std::string(kRelayTokenNotValid)};
    ai::TransportOutcome first = co_await endpoint_->post(url, relay_headers(headers, *sent), body, std::nullopt);
    const auto* answer = std::get_if<ai::TransportAnswer>(&first);
    if (answer == nullptr || answer->status != 401) co_return first;

    std::optional<std::string> again = co_await token_to_send(true, *sent);
    if (!again) co_return ai::TransportFailure{std::string(kRelayTokenNotValid)};
    co_return co_await endpoint_->post(std::move(url), relay_headers(headers, *again), std::move(body), std::nullopt);
  }

 private:
  // Under the state lock: renews when due (before a first send) or after the gateway
  // refused `refused_token` (unless another request has renewed it since), then answers
  // the token to send, or none when no token is usable. The lock is never held while a
  // request is in flight.
  asio::awaitable<std::optional<std::string>> token_to_send(bool after_refusal, std::string refused_token) {
    auto guard = co_await lock_.lock();
    std::int64_t now = settings_.clock->now_ms();
    if (!after_refusal) {
      if (now >= state_.renew_at || state_.refused || now + kRelayMarginMs >= state_.expires_at) {
        co_await fetch_ai_relay_credential(state_, settings_, now);
      }
    } else if (state_.token == refused_token) {
      state_.refused = true;
      now = settings_.clock->now_ms();
      if (state_.renewed_at && now - *state_.renewed_at < kRelayMarginMs) {
        state_.retry_after = now + kRelayMarginMs;
        relay_log()->warn(
            "knowledge layer: the AI gateway refused a new AI relay token; the cloud is asked again in {} s at the "
            "earliest",
            kRelayMarginMs / 1000);
      } else {
        co_await fetch_ai_relay_credential(state_, settings_, now);
      }
    }
    if (!state_.usable(settings_.clock->now_ms())) co_return std::nullopt;
    co_return state_.token;
  }

  std::shared_ptr<ai::ModelTransport> endpoint_;
  AiRelaySettings settings_;
  ovik_kl::engine::AsyncMutex lock_;
  RelayTokenState state_;
};

}  // namespace

AiRelaySettings ai_relay_settings(std::string cloud_address, std::shared_ptr<secrets::SecretReader> secrets,
                                  std::shared_ptr<ovik_kl::engine::BlockingPool> blocking,
                                  std::shared_ptr<const runner::Clock> clock) {
  AiRelaySettings settings;
  settings.cloud_address = std::move(cloud_address);
  if (secrets) {
    settings.read_session = [secrets] { return secrets->read_session_secret(); };
  }
  settings.clock = std::move(clock);
  settings.blocking = std::move(blocking);
  return settings;
}

bool RelayTokenState::usable(std::int64_t now) const {
  return !refused && static_cast<__int128>(now) + kRelayMarginMs < expires_at;
}

RelayTokenState initial_relay_token_state(std::string key, const RelayClaims& claims) {
  RelayTokenState state;
  state.token = std::move(key);
  state.subject = claims.subject;
  state.renew_at = claims.issued_at
                       ? saturated(floor_half((static_cast<__int128>(*claims.issued_at) + claims.expires) * 1000))
                       : std::numeric_limits<std::int64_t>::min();
  state.expires_at = saturated(static_cast<__int128>(claims.expires) * 1000);
  return state;
}

asio::awaitable<void> fetch_ai_relay_credential(RelayTokenState& state, const AiRelaySettings& settings,
                                                std::int64_t now) {
  // A wait further ahead than the margin can only come from a clock that went back.
  if (state.retry_after && *state.retry_after > now &&
      static_cast<__int128>(*state.retry_after) - now <= kRelayMarginMs) {
    co_return;
  }
  auto renewed = co_await renewed_token(state, settings);
  if (!renewed) {
    state.retry_after = now + kRelayMarginMs;
    relay_log()->warn(
        "knowledge layer: the AI relay token was not renewed ({}); the cloud is asked again in {} s at the earliest",
        renewed.error(), kRelayMarginMs / 1000);
    co_return;
  }
  // The claims were read once already; a token that passed them reads the same again.
  const RelayClaims claims = *parse_relay_token_claims(*renewed);
  const std::int64_t t = settings.clock->now_ms();
  const __int128 lifetime = claims.issued_at
                                ? (static_cast<__int128>(claims.expires) - *claims.issued_at) * 1000
                                : static_cast<__int128>(claims.expires) * 1000 - t;
  state.token = std::move(*renewed);
  state.refused = false;
  state.renewed_at = t;
  state.expires_at = saturated(t + lifetime);
  state.renew_at = saturated(t + lifetime / 2);
  state.retry_after.reset();
  relay_log()->info("knowledge layer: the AI relay token is renewed");
}

std::shared_ptr<ai::ModelTransport> relay_transport_for(std::string endpoint, const std::string& key,
                                                        const std::optional<AiRelaySettings>& settings) {
  auto plain = ai::platform_transport(runner::new_http_platform(endpoint));
  auto claims = parse_relay_token_claims(key);
  if (!claims) return plain;
  if (!settings) {
    relay_log()->warn(
        "knowledge layer: this process has no cloud address, so the AI relay token is not renewed; model calls fail "
        "after it expires");
    return plain;
  }
  return std::make_shared<RelayTransport>(std::move(plain), *settings, initial_relay_token_state(key, *claims));
}

}  // namespace zelto::kl
