#pragma once
// The page host's keyring: the secret store's entries of one run, kept in memory, in
// place of the desktop keyring (the host must never read or write the user's own). The
// account code reads it through `secrets::SecretReader` and writes it through the
// functions `write` and `remove`, which stand in for the store's `write_secret` and
// `delete_secret`. Safe from any thread.

#include <expected>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <boost/json/value.hpp>

#include "app/src/secrets/secret_reader.hpp"
#include "app/src/secrets/stored_secret.hpp"

namespace zelto::shell::page_host {

class HostKeyring final : public secrets::SecretReader {
 public:
  std::expected<std::optional<secrets::StoredSecret>, std::string> read_secret(std::string_view name) override;
  /// The "session" entry's bearer token ({"kind": "bearer", "token": ...}); absent when
  /// there is no session or no non-empty token, as the store answers.
  std::expected<std::optional<std::string>, std::string> read_session_secret() override;

  std::expected<void, std::string> write(std::string_view name, const boost::json::value& credential,
                                         const secrets::SecretMeta& meta);
  std::expected<void, std::string> remove(std::string_view name);

 private:
  std::mutex mutex_;
  std::map<std::string, secrets::StoredSecret, std::less<>> entries_;
};

}  // namespace zelto::shell::page_host
