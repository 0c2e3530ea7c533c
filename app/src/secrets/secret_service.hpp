#pragma once
// The one Secret Service session of the process and the check of which program serves
// the Secret Service. Every keyring call goes through `keychain_call`: it reuses the
// cached session while the same program serves the bus name, opens a new one when that
// program changed or vanished, and runs the operation once more when it failed because
// the connection or session went stale.

#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

#include "app/src/secrets/keyring_error.hpp"
#include "app/src/secrets/poison_lock.hpp"
#include "app/src/secrets/secret_service_client.hpp"

namespace zelto::secrets {

/// Log target of the keychain session and the owner check.
inline constexpr std::string_view kSecretServiceLogTarget = "app_lib::secret_service";

/// Who owns "org.freedesktop.secrets", as far as the bus said.
struct ServiceOwner {
  enum class Kind { owner, no_owner, unknown };
  Kind kind = Kind::unknown;
  /// The owner's unique bus name, for `owner`.
  std::string name;

  static ServiceOwner owner(std::string name) { return {Kind::owner, std::move(name)}; }
  static ServiceOwner no_owner() { return {Kind::no_owner, {}}; }
  static ServiceOwner unknown() { return {Kind::unknown, {}}; }
  friend bool operator==(const ServiceOwner&, const ServiceOwner&) = default;
};

/// An operation on an open session; it answers nothing but success or a keyring error
/// (operations with a result keep it in their own capture).
using KeychainOperation = std::function<std::expected<void, KeyringError>(SecretServiceSession&)>;

/// The keychain session slot and the owner-check slot, each under its own lock. The
/// process has one (`process_keychain`), on the session bus; a client on another bus
/// address serves tests that bring their own bus.
class KeychainClient {
 public:
  explicit KeychainClient(BusAddress address = std::nullopt) : address_(std::move(address)) {}
  KeychainClient(const KeychainClient&) = delete;
  KeychainClient& operator=(const KeychainClient&) = delete;

  /// Asks the bus, on the owner check's own connection, who owns the Secret Service.
  /// Never fails: what cannot be asked or answered is `unknown`, with a warning that is
  /// written at most once per process.
  ServiceOwner secret_service_owner();

  /// Runs `operation` on the cached session (opening one when needed) under the session
  /// lock, which it holds for the whole call, its one retry included. A stale-connection
  /// failure is run once more on a new session; a failure to open a session is never
  /// run again.
  std::expected<void, KeyringError> call(const KeychainOperation& operation);

  /// `call` for an operation that answers `std::expected<T, KeyringError>`.
  template <class Op>
  auto call_with(Op&& operation) -> std::invoke_result_t<Op&, SecretServiceSession&> {
    using Result = std::invoke_result_t<Op&, SecretServiceSession&>;
    std::optional<Result> result;
    auto outcome = call([&](SecretServiceSession& session) -> std::expected<void, KeyringError> {
      result.emplace(operation(session));
      if (!result->has_value()) return std::unexpected(result->error());
      return {};
    });
    if (!outcome) return std::unexpected(std::move(outcome.error()));
    return std::move(*result);
  }

 private:
  struct KeychainSession {
    SecretServiceSession session;
    ServiceOwner owner_at_open;
  };
  struct SessionAnswer {
    std::expected<void, KeyringError> result;
    bool open_failed = false;
  };
  SessionAnswer with_keychain_session(const KeychainOperation& operation);

  const BusAddress address_;
  // Lock order: the session lock, then the owner-check lock (taken inside
  // `secret_service_owner`); never the other way round.
  PoisonMutex session_mutex_;
  std::optional<KeychainSession> session_;
  PoisonMutex owner_mutex_;
  std::optional<BusConnection> owner_connection_;
};

/// The process's keychain client, on the session bus.
KeychainClient& process_keychain();

/// `process_keychain().secret_service_owner()`.
ServiceOwner secret_service_owner();

/// Runs one operation through the process's keychain session.
template <class Op>
auto keychain_call(Op&& operation) {
  return process_keychain().call_with(std::forward<Op>(operation));
}

}  // namespace zelto::secrets
