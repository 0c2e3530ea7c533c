#pragma once
// The reading side of the secret store as one interface, for the code that only reads
// secrets (the knowledge layer's AI key and provider choice, the AI relay's session):
// the program hands it the process's store, a test an in-memory table. Every read
// blocks and belongs on a blocking thread.

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "app/src/secrets/stored_secret.hpp"

namespace zelto::secrets {

class SecretStore;

class SecretReader {
 public:
  virtual ~SecretReader() = default;
  /// The stored secret of the current account, absent, or the store's error text (see
  /// `read_secret` of the store).
  virtual std::expected<std::optional<StoredSecret>, std::string> read_secret(std::string_view name) = 0;
  /// Only the stored secret's meta (absent stays absent), for a check that must not hold
  /// the credential: the store answers it without handing the credential out. A reader
  /// that holds its secrets as values anyway may keep this reading through `read_secret`.
  virtual std::expected<std::optional<SecretMeta>, std::string> read_secret_meta(std::string_view name) {
    auto secret = read_secret(name);
    if (!secret) return std::unexpected(std::move(secret.error()));
    if (!*secret) return std::optional<SecretMeta>();
    return std::optional<SecretMeta>(std::move((*secret)->meta));
  }
  /// The session's bearer token; absent when there is no session or no token in it.
  virtual std::expected<std::optional<std::string>, std::string> read_session_secret() = 0;
};

/// The process's store (`process_secret_store`) behind the interface.
std::shared_ptr<SecretReader> process_secret_reader();

/// A store of the caller's own behind the interface; the store must outlive the reader.
std::shared_ptr<SecretReader> store_secret_reader(SecretStore& store);

}  // namespace zelto::secrets
