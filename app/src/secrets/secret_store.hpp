#pragma once
// The one place the program keeps its secrets: the cloud session ("session", one for
// the program) and the AI credentials ("ai" and "ai_probe", one of each per account),
// in the desktop keyring. The store is process-wide: bound once at start to the
// keyring service name, told the current account on every account change, and it
// caches what it read. Every operation blocks on D-Bus and belongs on a blocking
// thread; every failure is one text.

#include <atomic>
#include <expected>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <boost/json/value.hpp>

#include "app/src/secrets/keychain_credential.hpp"
#include "app/src/secrets/keyring_error.hpp"
#include "app/src/secrets/poison_lock.hpp"
#include "app/src/secrets/secret_service.hpp"
#include "app/src/secrets/stored_secret.hpp"

namespace zelto::secrets {

inline constexpr std::string_view kSessionSecret = "session";
inline constexpr std::string_view kAiSecret = "ai";
inline constexpr std::string_view kAiProbeSecret = "ai_probe";

/// The text of a keyring error as the store answers it: a platform failure or a refused
/// access gets "keyring_unavailable: " in front of the client's message.
std::string keyring_error_text(const KeyringError& error);

/// The store's state and operations. The program uses the one process-wide store
/// through the free functions below; a store of its own, on a keychain client of its
/// own, lets a test start from nothing.
class SecretStore {
 public:
  explicit SecretStore(KeychainClient& client) : builder_(client) {}
  SecretStore(const SecretStore&) = delete;
  SecretStore& operator=(const SecretStore&) = delete;

  std::expected<void, std::string> bind(std::string_view service);
  /// The bound service name, or the application identifier while unbound.
  std::string service_name() const;

  std::expected<std::optional<StoredSecret>, std::string> read_secret(std::string_view name);
  std::expected<std::optional<SecretMeta>, std::string> read_secret_meta(std::string_view name);
  std::expected<std::optional<std::string>, std::string> read_session_secret();
  std::expected<void, std::string> write_secret(std::string_view name, const boost::json::value& credential,
                                                const SecretMeta& meta);
  std::expected<void, std::string> delete_secret(std::string_view name);
  std::expected<bool, std::string> move_legacy_ai_secret(std::string_view account);
  std::expected<std::optional<std::string>, std::string> read_secret_text(std::string_view user);
  void set_account(std::optional<std::string_view> account);
  /// The current account, or none while nobody's keyring entries are read.
  std::optional<std::string> current_account();

 private:
  using EntryTable = std::map<std::string, KeychainCredential, std::less<>>;
  using SecretCache = std::map<std::string, std::optional<StoredSecret>, std::less<>>;

  std::expected<std::optional<std::string>, std::string> keyring_user_for(std::string_view name);
  // Takes or makes the entry of `user`; the caller holds the entry-table lock.
  std::expected<const KeychainCredential*, std::string> entry_for(std::string_view user);
  std::expected<std::optional<std::string>, std::string> password_of(std::string_view user);
  // Gives `look` the cached record of keyring user `user` under the cache lock; false
  // when nothing is cached for that user.
  std::expected<bool, std::string> look_up_cached(std::string_view user,
                                                  const std::function<void(const std::optional<StoredSecret>&)>& look);

  KeychainCredentialBuilder builder_;

  mutable std::mutex service_mutex_;
  std::optional<std::string> service_name_;
  // Set (before the service name is read) when the entry table is first made: the
  // entries keep the name they were made with, so binding after that is refused.
  std::atomic<bool> entry_table_made_{false};

  PoisonSharedMutex account_mutex_;
  std::optional<std::string> current_account_;

  // Lock order: the entry table, then (inside a keychain call) the keychain session
  // lock and the owner-check lock. The cache lock is always taken alone.
  PoisonMutex entry_mutex_;
  std::optional<EntryTable> entry_table_;
  PoisonMutex cache_mutex_;
  std::optional<SecretCache> cache_;
};

/// The process's store, on the process's keychain client.
SecretStore& process_secret_store();

/// Binds the process's store to `service`. Binding again with the same name succeeds;
/// with another name it fails with "the secret store is already bound to " + the bound
/// name; after a secret was read, written or deleted it fails with "the secret store
/// was used before it was bound to " + `service`.
std::expected<void, std::string> bind_secret_store(std::string_view service);
/// The service name keyring entries are made with: the bound one, or the application
/// identifier while the store is unbound.
std::string secret_store_service_name();
/// The stored secret, absent, or the error text ("unknown secret name " + name, a
/// keyring failure, or the reader's text for a record that does not read).
std::expected<std::optional<StoredSecret>, std::string> read_secret(std::string_view name);
std::expected<std::optional<SecretMeta>, std::string> read_secret_meta(std::string_view name);
/// The session's bearer token; absent when there is no session or no non-empty token.
std::expected<std::optional<std::string>, std::string> read_session_secret();
std::expected<void, std::string> write_secret(std::string_view name, const boost::json::value& credential,
                                              const SecretMeta& meta);
std::expected<void, std::string> delete_secret(std::string_view name);
/// Moves the AI key kept before keys were per account to the account's "ai" entry
/// (never over one that exists) and drops the old entry; answers whether one was found.
std::expected<bool, std::string> move_legacy_ai_secret(std::string_view account);
/// The raw text under a keyring user name; neither parsed nor cached.
std::expected<std::optional<std::string>, std::string> read_secret_text(std::string_view user);
/// Makes `account` (or nobody) the current account and forgets every cached secret of an
/// account ("ai:..." and "ai_probe:..."); "session" stays cached. Never fails.
void set_secret_account(std::optional<std::string_view> account);
/// The process's store's current account, or none.
std::optional<std::string> secret_account();

}  // namespace zelto::secrets
