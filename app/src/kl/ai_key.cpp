/*
 * Turns an open's credential name into an AI key, a stored provider and finally a model client.
 * Both reads go through one helper that refuses a wrong name before the secret store is asked.
 * Results have two layers: the outer one carries an error, and an empty inner one means that the
 * open runs without a key. The client is built only when the key and the provider are both there.
 */
#include "app/src/kl/ai_key.hpp"

#include "app/src/lib/quoted_literal.hpp"

namespace zelto::kl {
namespace {

std::string unsupported_credential(std::string_view what, std::string_view name) {
  return "unsupported_credential: the " + std::string(what) + " may only come from " +
         lib::quoted_literal(kAiCredentialName) + ", not " + lib::quoted_literal(name);
}

// The secret "ai", none for an open without a name, or the refusal of another name.
std::expected<std::optional<secrets::StoredSecret>, std::string> ai_secret(secrets::SecretReader& secrets,
                                                                          std::optional<std::string_view> credential,
                                                                          std::string_view what) {
  // An open without a name succeeds with an empty value, so the store is not read at all.
  if (!credential) return std::optional<secrets::StoredSecret>();
  if (*credential != kAiCredentialName) return std::unexpected(unsupported_credential(what, *credential));
  return secrets.read_secret(kAiCredentialName);
}

}  // namespace

std::expected<std::optional<std::string>, std::string> read_ai_key(secrets::SecretReader& secrets,
                                                                   std::optional<std::string_view> credential) {
  auto secret = ai_secret(secrets, credential, "model key");
  if (!secret) return std::unexpected(std::move(secret.error()));
  // A missing secret and a credential that is not a JSON object both count as no key, not as an
  // error. The object test has to come before as_object below, which fails on other kinds of
  // value.
  if (!*secret || !(*secret)->credential.is_object()) return std::optional<std::string>();
  const boost::json::value* token = (*secret)->credential.as_object().if_contains("token");
  // A token that is not text counts as missing, but an empty text is returned as a key.
  if (token == nullptr || !token->is_string()) return std::optional<std::string>();
  return std::optional<std::string>(std::string(token->get_string()));
}

std::expected<std::optional<StoredAiProvider>, std::string> stored_ai_provider(
    secrets::SecretReader& secrets, std::optional<std::string_view> credential) {
  auto secret = ai_secret(secrets, credential, "model service");
  if (!secret) return std::unexpected(std::move(secret.error()));
  // Empty meta means no provider. Meta with an unknown provider does give a value, an Unsupported
  // one that is dealt with when the client is built.
  if (!*secret || (*secret)->meta.empty()) return std::optional<StoredAiProvider>();
  return std::optional<StoredAiProvider>(parse_stored_ai_provider((*secret)->meta));
}

std::expected<std::shared_ptr<ovik_kl::ai::ModelClient>, std::string> kl_model_for_open(
    secrets::SecretReader& secrets, std::optional<std::string_view> credential,
    const std::optional<AiRelaySettings>& relay) {
  auto key = read_ai_key(secrets, credential);
  if (!key) return std::unexpected(std::move(key.error()));
  // The key comes first, so a secret without one ends here and its provider is not looked at.
  if (!*key) return std::shared_ptr<ovik_kl::ai::ModelClient>();
  auto provider = stored_ai_provider(secrets, credential);
  if (!provider) return std::unexpected(std::move(provider.error()));
  if (!*provider) return std::shared_ptr<ovik_kl::ai::ModelClient>();
  // The overrides are applied before the build, so a host from the environment can replace even an
  // Unsupported record. The result may still be a null client when the record stays Unsupported.
  return build_model_client(**key, read_ai_env_overrides(std::move(**provider)), relay);
}

std::string keyring_error_text(std::string_view error) {
  // Only the beginning is compared, so any detail after the prefix is dropped from what the user
  // sees.
  if (error.starts_with("keyring_unavailable")) return std::string(kKeyringUnavailableSentence);
  return std::string(error);
}

}  // namespace zelto::kl
