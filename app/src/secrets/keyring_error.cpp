#include "app/src/secrets/keyring_error.hpp"

#include <array>
#include <string_view>
#include <utility>

namespace zelto::secrets {

namespace {

// The error names that mean the cached connection or session is gone, and no others:
// a retry on a new session can only help with these.
constexpr std::array<std::string_view, 5> kStaleConnectionErrors = {
    "org.freedesktop.Secret.Error.NoSession",
    "org.freedesktop.DBus.Error.Disconnected",
    "org.freedesktop.DBus.Error.UnknownObject",
    "org.freedesktop.DBus.Error.ServiceUnknown",
    "org.freedesktop.DBus.Error.InvalidObjectPath",
};

}  // namespace

KeyringError KeyringError::platform_failure(SecretServiceError cause) {
  KeyringError error;
  error.kind = Kind::platform_failure;
  error.cause = std::move(cause);
  return error;
}

KeyringError KeyringError::no_storage_access(SecretServiceError cause) {
  KeyringError error;
  error.kind = Kind::no_storage_access;
  error.cause = std::move(cause);
  return error;
}

KeyringError KeyringError::of(Kind kind) {
  KeyringError error;
  error.kind = kind;
  return error;
}

KeyringError KeyringError::invalid(std::string attribute, std::string reason) {
  KeyringError error;
  error.kind = Kind::invalid_attribute;
  error.attribute = std::move(attribute);
  error.reason = std::move(reason);
  return error;
}

KeyringError KeyringError::ambiguous(std::vector<std::string> credentials) {
  KeyringError error;
  error.kind = Kind::ambiguous;
  error.credentials = std::move(credentials);
  return error;
}

std::string KeyringError::message() const {
  const std::string cause_text = cause ? cause->message() : std::string();
  switch (kind) {
    case Kind::platform_failure: return "Platform secure storage failure: " + cause_text;
    case Kind::no_storage_access: return "Couldn't access platform secure storage: " + cause_text;
    case Kind::no_entry: return "No matching entry found in secure storage";
    case Kind::bad_encoding: return "Data is not UTF-8 encoded";
    case Kind::invalid_attribute: return "Attribute " + attribute + " is invalid: " + reason;
    case Kind::ambiguous: {
      std::string text = "Entry is matched by " + std::to_string(credentials.size()) + " credentials: [";
      for (std::size_t i = 0; i < credentials.size(); ++i) {
        if (i > 0) text += "; ";
        text += credentials[i];
      }
      return text + "]";
    }
  }
  return cause_text;
}

bool KeyringError::is_stale_connection() const {
  if (kind != Kind::platform_failure || !cause || cause->kind != SecretServiceError::Kind::dbus) return false;
  for (std::string_view name : kStaleConnectionErrors) {
    if (cause->dbus_name == name) return true;
  }
  return false;
}

KeyringError keyring_error_from(SecretServiceError error) {
  switch (error.kind) {
    case SecretServiceError::Kind::locked:
    case SecretServiceError::Kind::no_result:
    case SecretServiceError::Kind::prompt_dismissed: return KeyringError::no_storage_access(std::move(error));
    default: return KeyringError::platform_failure(std::move(error));
  }
}

}  // namespace zelto::secrets
