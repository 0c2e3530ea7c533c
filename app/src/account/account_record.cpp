/*
 * Turns an identity into session meta and back, and words an opening failure.
 */
#include "app/src/account/account_record.hpp"

namespace zelto::account {

secrets::SecretMeta account_identity_meta(const SessionIdentity& identity) {
  // The "email" entry is written even when the address is empty.
  return {{"account", identity.id}, {"email", identity.email}};
}

std::optional<SessionIdentity> account_identity_from_json(const secrets::SecretMeta& meta) {
  const auto account = meta.find("account");
  // The id must be a valid key because `switch_account` appends it to the accounts folder as a
  // folder name.
  if (account == meta.end() || !auth::is_account_key(account->second)) return std::nullopt;
  const auto email = meta.find("email");
  return SessionIdentity{account->second, email == meta.end() ? std::string() : email->second};
}

std::string account_open_error_text(const SessionIdentity& identity, std::string_view error) {
  if (identity.email.empty()) return "The data of your account did not open: " + std::string(error);
  return "The data of " + identity.email + " did not open: " + std::string(error);
}

}  // namespace zelto::account
