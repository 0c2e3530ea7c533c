#pragma once
// The page's questions about the account data on this computer.

#include <boost/asio/awaitable.hpp>

#include "app/src/account/account_switch.hpp"

namespace zelto::account {

/// The command `account_data_exists`: false without an account record; otherwise
/// `account_data_exists_body` on the blocking pool (false when that task fails).
boost::asio::awaitable<bool> account_data_exists(const AccountApp& app);

}  // namespace zelto::account
