#include "app/src/bin/zelto/account/ai_key.hpp"

#include <string>
#include <utility>

#include "app/src/bin/zelto/account/account.hpp"
#include "app/src/kl/ai_key.hpp"
#include "app/src/kl/ai_provider.hpp"
#include "app/src/kl/ai_relay.hpp"
#include "app/src/kl/kl_env.hpp"
#include "app/src/lib/quoted_literal.hpp"
#include "connectors/runner/platform/url_allow_rules.hpp"

namespace zelto::cli {
namespace {

using kl::StoredAiProvider;

struct ChosenKey {
  std::string key;
  std::string_view label;
};

// AI_HOST written as a URL or as a bare host, naming this computer; user information
// ("http://localhost@elsewhere") never counts as this computer.
bool host_is_this_computer(std::string_view host) {
  const auto authority = runner::parse_endpoint_authority(host);
  return authority && runner::is_this_computer(authority->host);
}

// AI_API_KEY when it counts, else the keychain's key of the current account.
std::optional<ChosenKey> choose_key(ToolSecretStore& secrets, Output& output) {
  if (auto given = kl::kl_env_text("AI_API_KEY"); given && !given->empty()) {
    return ChosenKey{std::move(*given), kKeyFromEnvLabel};
  }
  read_ai_account(secrets, output);
  auto stored = kl::read_ai_key(secrets, kl::kAiCredentialName);
  if (!stored) {
    output.err("keychain: " + stored.error() + "; no AI key\n");
    return std::nullopt;
  }
  if (!*stored) return std::nullopt;
  return ChosenKey{std::move(**stored), kKeyFromKeychainLabel};
}

// The provider configuration's record for a key without AI_HOST: the stored AI service
// with AI_MODEL applied, or none (after its note) when nothing usable is stored.
std::optional<StoredAiProvider> stored_service_provider(ToolSecretStore& secrets, Output& output) {
  auto stored = kl::stored_ai_provider(secrets, kl::kAiCredentialName);
  if (!stored) {
    output.err("keychain: " + stored.error() + "; no stored AI service\n");
    stored = std::optional<StoredAiProvider>();
  }
  if (!*stored) {
    output.err("knowledge layer: AI_API_KEY needs AI_HOST, or a stored AI service in the keychain\n");
    return std::nullopt;
  }
  if (const auto* unsupported = std::get_if<StoredAiProvider::Unsupported>(&(*stored)->choice)) {
    output.err("knowledge layer: the stored AI provider " + lib::quoted_literal(unsupported->provider) +
               " is no longer supported; choose one in the app\n");
    return std::nullopt;
  }
  return kl::read_ai_env_overrides(std::move(**stored));
}

// AI_HOST as the server: the account's AI service at that address, with AI_MODEL or the
// service's default model. The stored record it replaces does not matter.
StoredAiProvider host_provider(const std::string& host) {
  return kl::apply_ai_env_overrides({StoredAiProvider::Unsupported{}}, host, kl::kl_env_text("AI_MODEL"));
}

}  // namespace

std::optional<ResolvedModel> resolve_ai_key(const AiKeySeams& seams, bool keyless, bool production, Output& output) {
  if (keyless) return std::nullopt;
  const std::optional<std::string> host = kl::counted_text(kl::kl_env_text("AI_HOST"));

  std::optional<ChosenKey> key = choose_key(*seams.secrets, output);
  std::optional<StoredAiProvider> provider;
  if (key && host) {
    provider = host_provider(*host);
  } else if (key) {
    provider = stored_service_provider(*seams.secrets, output);
  } else if (host && host_is_this_computer(*host)) {
    key = ChosenKey{std::string(), kNoKeyLocalHostLabel};
    provider = host_provider(*host);
  }
  if (!key || !provider) return std::nullopt;

  std::optional<kl::AiRelaySettings> relay;
  if (auto address = cloud_auth_url(production)) {
    relay = kl::ai_relay_settings(std::move(*address), seams.secrets, seams.blocking);
    // The relay renews its token with the tool's own session: the environment's first.
    relay->read_session = session_bearer_provider(seams.secrets);
  }
  auto client = kl::build_model_client(key->key, *provider, relay);
  if (!client) return std::nullopt;
  return ResolvedModel{std::move(client), std::string(key->label) + ", " + kl::describe_ai_provider(*provider)};
}

AiKeyResolver ai_key_resolver(ToolRuntime& runtime) {
  // The runtime owns its pool and outlives every engine of the run, so the relay's share
  // of it owns nothing.
  AiKeySeams seams{process_tool_secrets(), std::shared_ptr<ovik_kl::engine::BlockingPool>(
                                               std::shared_ptr<void>(), &runtime.blocking_pool())};
  return [seams = std::move(seams)](bool keyless, bool production, Output& output) {
    return resolve_ai_key(seams, keyless, production, output);
  };
}

}  // namespace zelto::cli
