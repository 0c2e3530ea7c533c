#pragma once
// Where an open finds its AI key and its model: the keyring secret "ai" of the current
// account, named by the open's credential name. "ai" is the only name accepted; an open
// without a name is keyless.

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "app/src/kl/ai_provider.hpp"
#include "app/src/kl/ai_relay.hpp"
#include "app/src/secrets/secret_reader.hpp"
#include "kl/ai/model_client.hpp"

namespace zelto::kl {

/// The one credential name an open may take its key from.
inline constexpr std::string_view kAiCredentialName = "ai";

/// The text the user sees when the keyring cannot be reached.
inline constexpr std::string_view kKeyringUnavailableSentence =
    "Zelto could not read your AI key, because your keyring is not available. Install or unlock a keyring, then "
    "open Zelto again.";

/// No name: no key. Another name than "ai": "unsupported_credential: the model key may
/// only come from "ai", not "<name>"" (both quoted and escaped). Else the "token" text
/// of the secret's credential, none when the secret or the text is missing, or the
/// store's error text.
std::expected<std::optional<std::string>, std::string> read_ai_key(secrets::SecretReader& secrets,
                                                                   std::optional<std::string_view> credential);

/// The same steps for the stored provider choice (with "the model service" in the
/// refusal): the secret's meta read by `parse_stored_ai_provider`, none without meta.
std::expected<std::optional<StoredAiProvider>, std::string> stored_ai_provider(
    secrets::SecretReader& secrets, std::optional<std::string_view> credential);

/// The model client of an open: none without a key or without a stored provider (the
/// engine opens keyless); else the stored choice with the environment's overrides. The
/// errors of the reads come back unchanged.
std::expected<std::shared_ptr<ovik_kl::ai::ModelClient>, std::string> kl_model_for_open(
    secrets::SecretReader& secrets, std::optional<std::string_view> credential,
    const std::optional<AiRelaySettings>& relay);

/// A text that begins with "keyring_unavailable" becomes `kKeyringUnavailableSentence`;
/// any other comes back unchanged.
std::string keyring_error_text(std::string_view error);

}  // namespace zelto::kl
