#pragma once
// The signed-in account's identity as it is kept beside the stored session (two entries
// of the session's meta map), and the one wording of an account whose data did not open.
// Shared with the command-line tool: nothing here reaches the shell.

#include <optional>
#include <string>
#include <string_view>

#include "app/src/auth/session_identity.hpp"
#include "app/src/secrets/stored_secret.hpp"

namespace zelto::account {

using auth::SessionIdentity;

/// Log target of the account's lines.
inline constexpr std::string_view kAccountLogTarget = "app_lib::account";

/// {"account": id, "email": email}.
secrets::SecretMeta account_identity_meta(const SessionIdentity& identity);

/// The identity the meta names: none without an "account" entry or when that entry is
/// no account key; the e-mail address is the "email" entry, or empty without one.
std::optional<SessionIdentity> account_identity_from_json(const secrets::SecretMeta& meta);

/// "The data of <email> did not open: <error>", or "The data of your account did not
/// open: <error>" when the address is empty.
std::string account_open_error_text(const SessionIdentity& identity, std::string_view error);

}  // namespace zelto::account
