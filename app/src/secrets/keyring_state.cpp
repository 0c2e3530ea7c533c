#include "app/src/secrets/keyring_state.hpp"

#include <optional>

#include <spdlog/spdlog.h>

#include "app/src/secrets/keychain_credential.hpp"
#include "app/src/secrets/secret_store.hpp"
#include "kl/core/trace.hpp"

namespace zelto::secrets {

namespace {

enum class ProbeCollection { none, locked, open };

KeyringState probe_warn(KeyringState state, const std::string& detail) {
  ovik_kl::tracing_logger(kKeyringStateLogTarget)
      ->warn("keyring: {} ({})", keyring_state_log_name(state), detail);
  return state;
}

KeyringState probe_judge_read_failure(const KeyringError& error) {
  switch (error.kind) {
    case KeyringError::Kind::platform_failure:
      return probe_warn(KeyringState::missing, "the read ended: " + error.message());
    case KeyringError::Kind::no_storage_access:
      return probe_warn(KeyringState::locked, "the read ended: " + error.message());
    default:
      // No entry, several entries, bad text: the keyring was reached, which is all
      // the read has to show.
      return KeyringState::available;
  }
}

}  // namespace

std::string_view keyring_state_log_name(KeyringState state) {
  switch (state) {
    case KeyringState::available: return "Available";
    case KeyringState::locked: return "Locked";
    case KeyringState::missing: return "Missing";
  }
  return "Missing";
}

std::string_view keyring_state_wire_value(KeyringState state) {
  switch (state) {
    case KeyringState::available: return "available";
    case KeyringState::locked: return "locked";
    case KeyringState::missing: return "missing";
  }
  return "missing";
}

std::string keyring_status_json(KeyringState state) {
  return "{\"state\":\"" + std::string(keyring_state_wire_value(state)) + "\"}";
}

KeyringState probe_keyring(KeychainClient& client, std::string_view service) {
  auto collection = client.call_with([](SecretServiceSession& session) -> std::expected<ProbeCollection, KeyringError> {
    auto alias = session.read_alias(kDefaultTarget);
    if (!alias) {
      if (alias.error().kind == SecretServiceError::Kind::no_result) return ProbeCollection::none;
      return std::unexpected(keyring_error_from(std::move(alias.error())));
    }
    auto locked = session.collection_locked(*alias);
    if (!locked) return std::unexpected(keyring_error_from(std::move(locked.error())));
    return *locked ? ProbeCollection::locked : ProbeCollection::open;
  });
  if (!collection) {
    return probe_warn(KeyringState::missing, "the Secret Service did not answer: " + collection.error().message());
  }
  switch (*collection) {
    case ProbeCollection::none: return probe_warn(KeyringState::locked, "no collection has the default alias");
    case ProbeCollection::locked: return probe_warn(KeyringState::locked, "the default collection is locked");
    case ProbeCollection::open: break;
  }
  auto entry = KeychainCredentialBuilder(client).build(std::nullopt, service, kKeyringProbeUser);
  if (!entry) return probe_judge_read_failure(entry.error());
  auto read = entry->get_password();
  if (read) return KeyringState::available;
  return probe_judge_read_failure(read.error());
}

KeyringState keyring_probe() { return probe_keyring(process_keychain(), secret_store_service_name()); }

}  // namespace zelto::secrets
