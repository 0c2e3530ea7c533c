/*
 * Turns the stored provider settings into a model client. The meta is parsed into one of four
 * choices, the environment may replace or adjust that choice, and the result becomes client
 * settings with a default concurrency for its kind. Building then picks the client class and
 * transport that fit the choice. Settings that are incomplete or unknown become Unsupported
 * instead of an error, and this ends in a warning and a null client.
 */
#include "app/src/kl/ai_provider.hpp"

#include <charconv>
#include <utility>

#include "app/src/kl/kl_env.hpp"
#include "app/src/lib/quoted_literal.hpp"
#include "connectors/runner/platform/http_platform.hpp"
#include "connectors/runner/platform/url_allow_rules.hpp"
#include "kl/ai/anthropic.hpp"
#include "kl/ai/openai.hpp"
#include "kl/core/trace.hpp"

namespace zelto::kl {
namespace {

namespace ai = ovik_kl::ai;

// The logger is fetched on the first call and kept, so the returned reference stays valid between
// calls.
const std::shared_ptr<spdlog::logger>& model_log() {
  static const auto logger = ovik_kl::tracing_logger(kModelLogTarget);
  return logger;
}

// These defaults apply when no usable concurrency is given. With the text "abc" a company relay
// gets 8 and an OpenAI-compatible server gets 4.
constexpr std::uint64_t kCompanyConcurrency = 8;
constexpr std::uint64_t kOpenAiCompatibleConcurrency = 4;
constexpr std::uint64_t kAnthropicConcurrency = 8;
constexpr std::uint32_t kAnthropicMaxTokens = 8192;
constexpr double kAnthropicTemperature = 0.1;

// A key that is present can still give no value, because counted_text decides whether its text
// counts. Callers treat both cases as missing.
std::optional<std::string> meta_value(const secrets::SecretMeta& meta, const char* key) {
  auto found = meta.find(key);
  if (found == meta.end()) return std::nullopt;
  return counted_text(found->second);
}

// Joins several lambdas into one visitor by bringing their call operators into a single overload
// set. A lambda for an exact type wins over a generic one, which the visitors below rely on.
template <class... Visitors>
struct ProviderVisit : Visitors... {
  using Visitors::operator()...;
};

}  // namespace

StoredAiProvider parse_stored_ai_provider(const secrets::SecretMeta& meta) {
  const std::string provider = meta_value(meta, "provider").value_or("");
  auto endpoint = meta_value(meta, "endpoint");
  auto model = meta_value(meta, "model");
  if (provider == "openai_compatible") {
    // The name is kept in the Unsupported record, so the later warning can say which provider was
    // incomplete.
    if (!endpoint || !model) return {StoredAiProvider::Unsupported{provider}};
    // Only this exact text turns the flag on; a missing or different value leaves it off.
    const bool thinking_off = meta_value(meta, "thinking_off") == std::optional<std::string>("reasoning_effort");
    return {StoredAiProvider::OpenAiCompatible{std::move(*endpoint), std::move(*model), thinking_off}};
  }
  // Both names give the same record, so code further on cannot tell which of them was stored.
  if (provider == "anthropic" || provider == "bedrock") {
    if (!endpoint || !model) return {StoredAiProvider::Unsupported{provider}};
    return {StoredAiProvider::Anthropic{std::move(*endpoint), std::move(*model)}};
  }
  if (provider == "company") {
    // Only the endpoint is required. The model is the fixed company one, and a model in the meta
    // is ignored.
    if (!endpoint) return {StoredAiProvider::Unsupported{provider}};
    return {StoredAiProvider::Company{std::move(*endpoint), std::string(kCompanyModel)}};
  }
  return {StoredAiProvider::Unsupported{provider}};
}

StoredAiProvider apply_ai_env_overrides(StoredAiProvider record, std::optional<std::string_view> host,
                                        std::optional<std::string_view> model) {
  auto counted_host = counted_text(host);
  auto counted_model = counted_text(model);
  // A host replaces the whole record, whatever it was, and the stored model goes with it. A record
  // with model "m1" and a host but no model override becomes a company record with kCompanyModel,
  // not "m1".
  if (counted_host) {
    return {StoredAiProvider::Company{std::move(*counted_host), counted_model.value_or(std::string(kCompanyModel))}};
  }
  if (counted_model) {
    // A model alone changes just the model of the stored choice. An Unsupported record has no such
    // field, so its own lambda leaves it as it is.
    std::visit(ProviderVisit{[&](StoredAiProvider::Unsupported&) {}, [&](auto& supported) { supported.model = *counted_model; }},
               record.choice);
  }
  return record;
}

StoredAiProvider read_ai_env_overrides(StoredAiProvider record) {
  const auto host = kl_env_text("AI_HOST");
  const auto model = kl_env_text("AI_MODEL");
  return apply_ai_env_overrides(std::move(record), host, model);
}

// Accepts plain decimal digits with optional white space around them and one leading plus sign: "
// +6 " is read as 6, while "-6", "++6", "6.0" and "0" give none. A refused text is not an error;
// the caller falls back to its default.
std::optional<std::uint64_t> parse_ai_concurrency(std::optional<std::string_view> text) {
  if (!text) return std::nullopt;
  std::string_view digits = trim_white_space(*text);
  // std::from_chars does not accept a plus sign, so it is removed here.
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  if (digits.empty()) return std::nullopt;
  for (const char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  std::uint64_t value = 0;
  auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  // A number too large for 64 bits is reported as an error by from_chars and gives none.
  if (error != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  // A value outside the range is dropped, not moved to the nearest limit, so asking for too many
  // slots ends with the provider's default.
  if (value < 1 || value > ai::kMaxAiSlotCount) return std::nullopt;
  return value;
}

// Gives no settings for an Unsupported record and for no other, a rule that build_model_client
// depends on. The settings are filled by position, so a change in the order of the fields in
// AiClientSettings has to be repeated in all three branches.
std::optional<ai::AiClientSettings> ai_settings_for(std::string_view key, const StoredAiProvider& record,
                                                    std::optional<std::string_view> temperature,
                                                    std::optional<std::string_view> concurrency) {
  const auto wished = parse_ai_concurrency(concurrency);
  return std::visit(
      ProviderVisit{
          [&](const StoredAiProvider::Company& company) -> std::optional<ai::AiClientSettings> {
            return ai::AiClientSettings{std::string(key), company.model, company.endpoint,
                                        ai::parse_ai_temperature(temperature), wished.value_or(kCompanyConcurrency),
                                        false, false, 0};
          },
          [&](const StoredAiProvider::OpenAiCompatible& server) -> std::optional<ai::AiClientSettings> {
            // A server on this computer or the local network needs no key, and must not
            // be handed one stored for another endpoint.
            std::string sent_key = runner::is_local_host(server.endpoint) ? std::string() : std::string(key);
            return ai::AiClientSettings{std::move(sent_key), server.model, server.endpoint,
                                        ai::parse_ai_temperature(temperature),
                                        wished.value_or(kOpenAiCompatibleConcurrency), true, server.thinking_off, 0};
          },
          [&](const StoredAiProvider::Anthropic& anthropic) -> std::optional<ai::AiClientSettings> {
            // With no temperature given, this provider uses 0.1 from here, while the other two
            // leave that case to parse_ai_temperature. Once a text counts as given, the parser
            // decides for all three.
            const bool unset = !counted_text(temperature);
            return ai::AiClientSettings{std::string(key),
                                        anthropic.model,
                                        anthropic.endpoint,
                                        unset ? kAnthropicTemperature : ai::parse_ai_temperature(temperature),
                                        wished.value_or(kAnthropicConcurrency),
                                        false,
                                        false,
                                        kAnthropicMaxTokens};
          },
          [](const StoredAiProvider::Unsupported&) -> std::optional<ai::AiClientSettings> { return std::nullopt; },
      },
      record.choice);
}

std::shared_ptr<ai::ModelTransport> model_transport_for(std::string endpoint) {
  return ai::platform_transport(runner::new_http_platform(std::move(endpoint)));
}

// The generic lambda covers the OpenAI-compatible and Anthropic choices, which both have a model
// and an endpoint. The text goes to the log, and the key is not part of it.
std::string describe_ai_provider(const StoredAiProvider& record) {
  return std::visit(ProviderVisit{
                        [](const StoredAiProvider::Company& company) {
                          return "model " + company.model + " via the company relay " + company.endpoint;
                        },
                        [](const StoredAiProvider::Unsupported& unsupported) {
                          return "stored AI provider " + lib::quoted_literal(unsupported.provider);
                        },
                        [](const auto& direct) { return "model " + direct.model + " via " + direct.endpoint; },
                    },
                    record.choice);
}

std::shared_ptr<ai::ModelClient> build_model_client(const std::string& key, const StoredAiProvider& record,
                                                    const std::optional<AiRelaySettings>& relay) {
  // This case has to leave first: ai_settings_for returns none for it, and the settings are
  // dereferenced below without a check.
  if (const auto* unsupported = std::get_if<StoredAiProvider::Unsupported>(&record.choice)) {
    model_log()->warn(
        "knowledge layer: stored AI provider {} is no longer supported or its settings are incomplete; running "
        "keyless",
        lib::quoted_literal(unsupported->provider));
    return nullptr;
  }
  const auto temperature = kl_env_text("AI_TEMPERATURE");
  const auto concurrency = kl_env_text("AI_CONCURRENCY");
  auto settings = ai_settings_for(key, record, temperature, concurrency);
  std::shared_ptr<ai::ModelClient> client;
  if (const auto* company = std::get_if<StoredAiProvider::Company>(&record.choice)) {
    // The relay is spoken to with the OpenAI client, but its transport is built from the endpoint,
    // the key and the relay settings.
    client = std::make_shared<ai::OpenAiClient>(*settings, relay_transport_for(company->endpoint, key, relay));
  } else if (std::holds_alternative<StoredAiProvider::OpenAiCompatible>(record.choice)) {
    // The transport gets just the address. The key reaches the client through the settings, where
    // it is already blank for a local server.
    client = std::make_shared<ai::OpenAiClient>(*settings, model_transport_for(settings->base_url));
  } else {
    client = std::make_shared<ai::AnthropicClient>(*settings, model_transport_for(settings->base_url));
  }
  // Logged after the client exists, so the line names the choice in use with the environment's
  // overrides included.
  model_log()->info("knowledge layer: {}", describe_ai_provider(record));
  return client;
}

}  // namespace zelto::kl
