/*
 * Looks up, replaces and erases entries in one map under one mutex, and hands out copies, so no
 * caller holds a reference into the map once the lock is released.
 */
#include "app/src/shell/tests/page_host/host_keyring.hpp"

#include <boost/json/object.hpp>

#include "app/src/secrets/secret_store.hpp"

namespace zelto::shell::page_host {

std::expected<std::optional<secrets::StoredSecret>, std::string> HostKeyring::read_secret(std::string_view name) {
  const std::lock_guard lock(mutex_);
  const auto entry = entries_.find(name);
  if (entry == entries_.end()) return std::nullopt;
  return entry->second;
}

std::expected<std::optional<std::string>, std::string> HostKeyring::read_session_secret() {
  // Takes no lock here: read_secret locks the same non-recursive mutex, and holding it already
  // would deadlock.
  auto session = read_secret(secrets::kSessionSecret);
  if (!session || !*session) return std::optional<std::string>();
  const auto* credential = (*session)->credential.if_object();
  const auto* token = credential == nullptr ? nullptr : credential->if_contains("token");
  // A credential of {"token": 5} or {"token": ""} ends here as an empty optional, not as an error.
  if (token == nullptr || !token->is_string() || token->get_string().empty()) return std::optional<std::string>();
  return std::optional<std::string>(std::string(token->get_string()));
}

std::expected<void, std::string> HostKeyring::write(std::string_view name, const boost::json::value& credential,
                                                    const secrets::SecretMeta& meta) {
  const std::lock_guard lock(mutex_);
  // A second write under the same name replaces both the credential and its meta.
  entries_.insert_or_assign(std::string(name), secrets::StoredSecret{meta, credential});
  return {};
}

std::expected<void, std::string> HostKeyring::remove(std::string_view name) {
  const std::lock_guard lock(mutex_);
  // Removing a name that has no entry still succeeds.
  if (const auto entry = entries_.find(name); entry != entries_.end()) entries_.erase(entry);
  return {};
}

}  // namespace zelto::shell::page_host
