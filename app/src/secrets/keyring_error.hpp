#pragma once
// The errors of the keyring client: what a get, set or delete of a keyring entry can
// answer, each with the text the secret store and the keyring probe show.

#include <optional>
#include <string>
#include <vector>

#include "app/src/secrets/secret_service_client.hpp"

namespace zelto::secrets {

struct KeyringError {
  enum class Kind {
    /// The keyring could not be used (carries the Secret Service client's error).
    platform_failure,
    /// The keyring refused access: locked, nothing found, or a dismissed prompt.
    no_storage_access,
    no_entry,
    /// The secret is not UTF-8.
    bad_encoding,
    invalid_attribute,
    /// Several items match; one description per item.
    ambiguous,
  };
  Kind kind = Kind::platform_failure;
  std::optional<SecretServiceError> cause;
  std::string attribute;
  std::string reason;
  std::vector<std::string> credentials;

  static KeyringError platform_failure(SecretServiceError cause);
  static KeyringError no_storage_access(SecretServiceError cause);
  static KeyringError of(Kind kind);
  static KeyringError invalid(std::string attribute, std::string reason);
  static KeyringError ambiguous(std::vector<std::string> credentials);

  std::string message() const;
  /// A platform failure whose cause is a D-Bus error naming a connection or session the
  /// service no longer knows: the one failure a keychain call runs again.
  bool is_stale_connection() const;
};

/// The Secret Service client's error as the keyring client reports it: object-locked,
/// no-result and prompt-dismissed refuse access; everything else is a platform failure.
KeyringError keyring_error_from(SecretServiceError error);

}  // namespace zelto::secrets
