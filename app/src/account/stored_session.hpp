#pragma once
// Opening the account that the stored session names, for the stored-session task and
// the page's account commands.

#include <expected>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "app/src/account/account_switch.hpp"

namespace zelto::account {

/// What the stored session holds now: its bearer (none when there is no session or it
/// cannot be read) and the account its meta names (none when it names none or cannot be
/// read).
struct StoredSession {
  std::optional<std::string> bearer;
  std::optional<SessionIdentity> identity;
  friend bool operator==(const StoredSession&, const StoredSession&) = default;
};

/// Reads the stored session through `app.secrets` on the blocking pool.
boost::asio::awaitable<StoredSession> read_stored_session(const AccountApp& app);

/// The stored session still holds exactly `bearer` and its meta still names no account.
boost::asio::awaitable<bool> stored_session_unchanged(const AccountApp& app, std::string bearer);

/// Runs the deferred start: the telemetry value, agent access restarted and the
/// account's sources started, none awaited.
void run_deferred_start(const AccountApp& app);

/// Under the account lock: with an account open, runs the deferred start when it is
/// still due (else logs "account: <id> is open already"); with a recorded open failure,
/// answers it without a new try; otherwise switches to `identity` and runs the deferred
/// start, or records and answers the open-failure text.
boost::asio::awaitable<std::expected<void, std::string>> open_stored_account(const AccountApp& app,
                                                                             SessionIdentity identity);

}  // namespace zelto::account
