#pragma once
// The page's keyring and secret commands: whether the keyring can hold secrets at all
// (`keyring_status`), whether a named secret is stored and with which meta
// (`secret_status`), storing one (`secret_set`) and deleting one (`secret_delete`).
// Each refuses to work in a context with the Keychain switched off and runs its keyring
// work on the blocking pool. Storing the session starts the account task; deleting it
// closes the open account.

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <boost/asio/awaitable.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "app/src/account/account_switch.hpp"
#include "app/src/context/availability.hpp"

namespace zelto::account {

/// An argument that is missing or of the wrong kind; nothing was run. The text names the
/// argument and the command.
struct SecretArgumentError {
  std::string text;
  friend bool operator==(const SecretArgumentError&, const SecretArgumentError&) = default;
};

/// The Keychain's refusal in this context, an argument error, or one message text (the
/// store's text unchanged, or a blocking job that did not finish).
using SecretCommandError = std::variant<context::NotAvailable, SecretArgumentError, std::string>;
using SecretCommandResult = std::expected<boost::json::value, SecretCommandError>;

/// {"state": "available" | "locked" | "missing"} of the keyring probe; "keyring probe
/// failed: " + the text when its job did not finish.
boost::asio::awaitable<SecretCommandResult> keyring_status(const AccountApp& app);

/// {"configured": false} when nothing is stored under `name`, {"configured": true,
/// "meta": {...}} when something is, without "meta" when it was stored without
/// metadata; the credential never leaves the program.
boost::asio::awaitable<SecretCommandResult> secret_status(const AccountApp& app, std::string name);

/// Stores `credential` with `meta` under `name` (for "session" without the meta's
/// "account" and "email", which only the account code writes) and answers null; a stored
/// "session" starts the account task, which is not waited for.
boost::asio::awaitable<SecretCommandResult> secret_set(const AccountApp& app, std::string name,
                                                       boost::json::value credential, secrets::SecretMeta meta);

/// Deletes `name` (nothing stored counts as deleted) and answers null; a deleted
/// "session" closes the open account under the account lock, or, without an account
/// record, stops the account's work.
boost::asio::awaitable<SecretCommandResult> secret_delete(const AccountApp& app, std::string name);

/// The command called `command` with the page's argument object ("name"; "credential"
/// and "meta" for `secret_set`, "meta" an object of texts), or none when it is none of
/// the four.
boost::asio::awaitable<std::optional<SecretCommandResult>> run_secret_command(std::string_view command,
                                                                              const AccountApp& app,
                                                                              const boost::json::object& args);

}  // namespace zelto::account
