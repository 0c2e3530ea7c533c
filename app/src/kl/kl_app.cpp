/*
 * Gives the host's commands and agents access to the engine through the holder in KlApp.
 * kl_prepare must run first; until then the holder is null and each lookup answers with
 * kKlNoHolderMessage in its caller's own error type.
 */
#include "app/src/kl/kl_app.hpp"

#include "app/src/lib/gate_config.hpp"
#include "kl/core/trace.hpp"

namespace zelto::kl {

std::expected<std::shared_ptr<KlState>, std::string> kl_state_handle(const KlApp& app) {
  if (!app.state) return std::unexpected(std::string(kKlNoHolderMessage));
  return app.state;
}

std::expected<std::shared_ptr<ovik_kl::engine::Engine>, KlError> kl_engine_for_command(const KlApp& app) {
  if (!app.state) return std::unexpected(KlError::did_not_open(std::string(kKlNoHolderMessage)));
  auto engine = kl_engine(*app.state);
  if (!engine) return std::unexpected(kl_unavailable_message(engine.error()));
  return std::move(*engine);
}

// Makes the same lookup as kl_engine_for_command, but keeps apart a slot that is still opening, so
// a caller can tell that state from the others.
std::expected<std::shared_ptr<ovik_kl::engine::Engine>, KlAgentUnavailable> kl_engine_for_agent(const KlApp& app) {
  if (!app.state) return std::unexpected(KlAgentUnavailable{false, std::string(kKlNoHolderMessage)});
  auto engine = kl_engine(*app.state);
  if (engine) return std::move(*engine);
  const bool opening = std::holds_alternative<KlUnavailable::Opening>(engine.error().state);
  return std::unexpected(KlAgentUnavailable{opening, kl_unavailable_message(engine.error()).message()});
}

std::optional<std::string> kl_cloud_address(const std::optional<std::string>& configured) {
  if (auto from_env = lib::cloud_auth_url_env()) return from_env;
  return configured;
}

void kl_prepare(KlApp& app, const std::optional<std::string>& configured_cloud_address, KlSeams seams) {
  std::optional<AiRelaySettings> relay;
  // With no address from either source, relay stays empty and the holder is built without one.
  if (auto address = kl_cloud_address(configured_cloud_address)) {
    // Must come before seams is moved into the holder below, since it reads two of its members.
    relay = ai_relay_settings(std::move(*address), seams.secrets, seams.blocking);
  }
  app.state = std::make_shared<KlState>(std::move(relay), std::move(seams));
  ovik_kl::tracing_logger(kKlLogTarget)->info("knowledge layer: no account is open; the ledger opens at sign-in");
}

}  // namespace zelto::kl
