#pragma once
// Whether the desktop keyring can hold secrets at all, asked without touching any
// stored secret: the page's keyring status and the stored-session task's reason to
// read the keyring again.

#include <string>
#include <string_view>

#include "app/src/secrets/secret_service.hpp"

namespace zelto::secrets {

inline constexpr std::string_view kKeyringStateLogTarget = "app_lib::keyring_state";
/// The keyring user name the probe reads; nothing is ever written under it.
inline constexpr std::string_view kKeyringProbeUser = "keyring-probe";

enum class KeyringState {
  /// The keyring answers and its default collection is open.
  available,
  /// The keyring answers but needs the person first.
  locked,
  /// No Secret Service answered, or reading failed on the platform side.
  missing,
};

/// "Available", "Locked", "Missing".
std::string_view keyring_state_log_name(KeyringState state);
/// "available", "locked", "missing".
std::string_view keyring_state_wire_value(KeyringState state);
/// The page's answer: {"state":"<wire value>"}.
std::string keyring_status_json(KeyringState state);

/// Probes the keyring through `client` for entries under `service`. Never fails; a locked
/// or missing answer writes one warning. Blocks on D-Bus.
KeyringState probe_keyring(KeychainClient& client, std::string_view service);

/// The probe on the process's keychain, under the secret store's service name. It uses
/// neither the store's entry table nor its cache.
KeyringState keyring_probe();

}  // namespace zelto::secrets
