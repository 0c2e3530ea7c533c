#pragma once
// The choice of the model that reads the mail: the AI provider stored with the key in the
// secret "ai", adjusted by the environment (AI_HOST, AI_MODEL, AI_TEMPERATURE,
// AI_CONCURRENCY), becomes one model client for the engine, or none, and then the engine
// runs keyless.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "app/src/kl/ai_relay.hpp"
#include "app/src/secrets/stored_secret.hpp"
#include "kl/ai/model_client.hpp"

namespace zelto::kl {

/// Log target of the model choice.
inline constexpr std::string_view kModelLogTarget = "app_lib::kl::model";

/// The model the account's AI service is asked for unless AI_MODEL names another.
inline constexpr std::string_view kCompanyModel = "zelto-read";

/// The stored choice, as read from the secret's meta and adjusted by the environment.
struct StoredAiProvider {
  /// The account's AI service, an OpenAI-compatible gateway reached through the relay.
  struct Company {
    std::string endpoint;
    std::string model;
    bool operator==(const Company&) const = default;
  };
  /// An Anthropic messages endpoint ("anthropic" or "bedrock").
  struct Anthropic {
    std::string endpoint;
    std::string model;
    bool operator==(const Anthropic&) const = default;
  };
  /// An OpenAI-compatible chat-completions server.
  struct OpenAiCompatible {
    std::string endpoint;
    std::string model;
    bool thinking_off = false;
    bool operator==(const OpenAiCompatible&) const = default;
  };
  /// A provider that is no longer supported, or whose settings are incomplete.
  struct Unsupported {
    std::string provider;
    bool operator==(const Unsupported&) const = default;
  };

  std::variant<Company, Anthropic, OpenAiCompatible, Unsupported> choice;
  bool operator==(const StoredAiProvider&) const = default;
};

/// Reads "provider", "endpoint", "model" and "thinking_off" of the meta; a value counts
/// when something is left of it after trimming white space. "openai_compatible",
/// "anthropic"/"bedrock" and "company" (whose stored model is not read) need their
/// settings; anything else, or an incomplete record, is `Unsupported`.
StoredAiProvider parse_stored_ai_provider(const secrets::SecretMeta& meta);

/// A host (trimmed, when something is left) makes the record the account's AI service at
/// that host, with the model given or "zelto-read"; otherwise a model replaces the
/// model of a supported record.
StoredAiProvider apply_ai_env_overrides(StoredAiProvider record, std::optional<std::string_view> host,
                                        std::optional<std::string_view> model);

/// `apply_ai_env_overrides` with AI_HOST and AI_MODEL as they are set now.
StoredAiProvider read_ai_env_overrides(StoredAiProvider record);

/// AI_CONCURRENCY's rule: the trimmed text read as an unsigned integer (an optional "+"
/// and digits only, at most 64 bits); a value from 1 to 32 counts, anything else is none.
std::optional<std::uint64_t> parse_ai_concurrency(std::optional<std::string_view> text);

/// The client settings of a supported record: the key (empty for an OpenAI-compatible
/// server on this computer or the local network), the model and endpoint, the
/// temperature (`parse_ai_temperature`; an Anthropic endpoint's default is 0.1), the
/// concurrency (default 8, or 4 for an OpenAI-compatible server), the OpenAI-compatible
/// and thinking_off flags, and 8192 maximum tokens for Anthropic. None for `Unsupported`.
std::optional<ovik_kl::ai::AiClientSettings> ai_settings_for(std::string_view key, const StoredAiProvider& record,
                                                             std::optional<std::string_view> temperature,
                                                             std::optional<std::string_view> concurrency);

/// The endpoint's plain transport: a new platform bound to it.
std::shared_ptr<ovik_kl::ai::ModelTransport> model_transport_for(std::string endpoint);

/// "model <model> via the company relay <endpoint>" or "model <model> via <endpoint>",
/// the endpoint as stored.
std::string describe_ai_provider(const StoredAiProvider& record);

/// The model client of the record, with AI_TEMPERATURE and AI_CONCURRENCY as set now;
/// none (after a warning) for `Unsupported`. The account's AI service goes through the
/// relay, the others through their endpoint's plain transport.
std::shared_ptr<ovik_kl::ai::ModelClient> build_model_client(const std::string& key, const StoredAiProvider& record,
                                                             const std::optional<AiRelaySettings>& relay);

}  // namespace zelto::kl
