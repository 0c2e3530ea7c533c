#pragma once
// The page's questions about the account: whether this computer holds any account data
// (`account_data_exists`), and which account is open, waiting until the account that
// the stored session names has opened (`account_ready`).

#include <chrono>
#include <expected>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>

#include "app/src/account/account_switch.hpp"

namespace zelto::account {

/// The code in front of every `account_ready` failure but the keyring's own.
inline constexpr std::string_view kAccountOpenFailedCode = "account_open_failed";
/// The longest a pass of `account_ready` waits for a change of the open account.
inline constexpr std::chrono::seconds kAccountReadyPass{1};

/// The command `account_data_exists`: false without an account record; otherwise
/// `account_data_exists_body` on the blocking pool (false when that task fails).
boost::asio::awaitable<bool> account_data_exists(const AccountApp& app);

/// {"id","email"} of the open account; null when nobody is signed in or there is no
/// account record; or the failure text.
using AccountReadyAnswer = std::expected<boost::json::value, std::string>;

/// The command `account_ready`. Each pass, until an account is open: reads the stored
/// session (none: null; a keyring failure: its text; another failure: "account_open_failed:
/// the stored session was not read(able): ..."), raises the read-again signal, answers a
/// recorded open failure as "account_open_failed: " + the text, and, while no
/// stored-session task runs and the account lock is free, opens the account the meta
/// names itself (its failure answered the same way) or, with no lookup running, starts
/// the account task for a meta that names none; then waits for a change of the open
/// account or `kAccountReadyPass` on `app.clock`. It never holds the account lock while
/// it waits.
boost::asio::awaitable<AccountReadyAnswer> account_ready(const AccountApp& app);

}  // namespace zelto::account
