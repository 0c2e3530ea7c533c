#pragma once
// The keyring entry of one (target, service, user name) address: get, set and delete of
// its secret, each one keychain call on the process's Secret Service session.

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "app/src/secrets/keyring_error.hpp"
#include "app/src/secrets/secret_service.hpp"

namespace zelto::secrets {

/// The target of every entry the program makes, and the alias of the collection new
/// items go to.
inline constexpr std::string_view kDefaultTarget = "default";
/// The "application" attribute written on new items (never searched).
inline constexpr std::string_view kKeyringApplication = "zelto-secrets";
/// The library note at the end of every new item's label.
inline constexpr std::string_view kKeyringLabelNote = " (zelto-secrets 1)";

class KeychainCredential {
 public:
  const std::string& target() const { return target_; }
  const std::string& service() const { return service_; }
  const std::string& user() const { return user_; }
  /// user "@" service ":" target and the library note.
  std::string label() const;

  /// The secret's bytes; `no_entry` when no item matches.
  std::expected<std::vector<std::uint8_t>, KeyringError> get_secret() const;
  /// Replaces the secret of the one matching item, or creates the item in the
  /// collection of the "default" alias.
  std::expected<void, KeyringError> set_secret(std::span<const std::uint8_t> secret) const;
  /// Deletes the one matching item; `no_entry` when there is none.
  std::expected<void, KeyringError> delete_credential() const;

  /// The secret as text; `bad_encoding` when it is not UTF-8.
  std::expected<std::string, KeyringError> get_password() const;
  std::expected<void, KeyringError> set_password(std::string_view password) const;

 private:
  friend class KeychainCredentialBuilder;
  KeychainCredential(KeychainClient& client, std::string target, std::string service, std::string user)
      : client_(&client), target_(std::move(target)), service_(std::move(service)), user_(std::move(user)) {}

  KeychainClient* client_;
  std::string target_;
  std::string service_;
  std::string user_;
};

/// Makes the credentials of one keychain client; holds no other state.
class KeychainCredentialBuilder {
 public:
  explicit KeychainCredentialBuilder(KeychainClient& client) : client_(&client) {}
  /// The credential of (target or "default", service, user). Each part must be UTF-8
  /// without NUL characters, since the bus carries it as text; an empty target is
  /// refused too.
  std::expected<KeychainCredential, KeyringError> build(std::optional<std::string_view> target,
                                                        std::string_view service, std::string_view user) const;

 private:
  KeychainClient* client_;
};

}  // namespace zelto::secrets
