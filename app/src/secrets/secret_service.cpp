#include "app/src/secrets/secret_service.hpp"

#include <atomic>

#include <spdlog/spdlog.h>

#include "kl/core/trace.hpp"

namespace zelto::secrets {

namespace {

// One warning for the whole process, however many clients and failures there are.
std::atomic_flag owner_check_warned = ATOMIC_FLAG_INIT;

void warn_owner_unknown_once(const std::string& dbus_name) {
  if (owner_check_warned.test_and_set(std::memory_order_acq_rel)) return;
  ovik_kl::tracing_logger(kSecretServiceLogTarget)
      ->warn("keyring: the session bus did not say which program serves the Secret Service ({}); the keychain "
             "calls keep their connection",
             dbus_name.empty() ? std::string("no error name") : dbus_name);
}

}  // namespace

ServiceOwner KeychainClient::secret_service_owner() {
  // A poisoned slot still holds a whole connection or none; it is used anyway.
  auto guard = owner_mutex_.lock();
  if (!owner_connection_) {
    auto connection = BusConnection::open(address_);
    if (!connection) {
      warn_owner_unknown_once(connection.error().dbus_name);
      return ServiceOwner::unknown();
    }
    owner_connection_.emplace(std::move(*connection));
  }
  auto owner = owner_connection_->name_owner(kSecretServiceName);
  if (owner) return ServiceOwner::owner(std::move(*owner));
  if (owner.error().kind == SecretServiceError::Kind::dbus &&
      owner.error().dbus_name == "org.freedesktop.DBus.Error.NameHasNoOwner") {
    return ServiceOwner::no_owner();
  }
  warn_owner_unknown_once(owner.error().dbus_name);
  owner_connection_.reset();
  return ServiceOwner::unknown();
}

KeychainClient::SessionAnswer KeychainClient::with_keychain_session(const KeychainOperation& operation) {
  const ServiceOwner owner = secret_service_owner();
  std::optional<KeychainSession> cached = std::move(session_);
  session_.reset();
  if (cached) {
    bool keep = false;
    switch (owner.kind) {
      case ServiceOwner::Kind::unknown: keep = true; break;
      case ServiceOwner::Kind::no_owner: keep = false; break;
      case ServiceOwner::Kind::owner: keep = cached->owner_at_open == owner; break;
    }
    if (!keep) cached.reset();
  }
  if (!cached) {
    auto connection = BusConnection::open(address_);
    if (!connection) {
      return {std::unexpected(KeyringError::platform_failure(
                  SecretServiceError::of(SecretServiceError::Kind::unavailable))),
              true};
    }
    auto session = SecretServiceSession::open(std::move(*connection));
    if (!session) return {std::unexpected(KeyringError::platform_failure(std::move(session.error()))), true};
    ServiceOwner owner_at_open = secret_service_owner();
    cached.emplace(KeychainSession{std::move(*session), std::move(owner_at_open)});
  }
  auto result = operation(cached->session);
  if (!result && result.error().is_stale_connection()) return {std::move(result), false};
  session_ = std::move(cached);
  return {std::move(result), false};
}

std::expected<void, KeyringError> KeychainClient::call(const KeychainOperation& operation) {
  // A poisoned slot holds a whole session or none; it is used anyway.
  auto guard = session_mutex_.lock();
  SessionAnswer first = with_keychain_session(operation);
  if (first.open_failed || first.result || !first.result.error().is_stale_connection()) return first.result;
  // The slot is empty now, so this opens a new session.
  return with_keychain_session(operation).result;
}

KeychainClient& process_keychain() {
  // Never destroyed: blocking threads may still use it while the process exits.
  static KeychainClient* const client = new KeychainClient();
  return *client;
}

ServiceOwner secret_service_owner() { return process_keychain().secret_service_owner(); }

}  // namespace zelto::secrets
