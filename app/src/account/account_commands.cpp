#include "app/src/account/account_commands.hpp"

#include <functional>

#include "app/src/account/account_data.hpp"

namespace zelto::account {

boost::asio::awaitable<bool> account_data_exists(const AccountApp& app) {
  if (!app.account) co_return false;
  const AccountState& account = *app.account;
  if (!app.blocking) co_return account_data_exists_body(account.accounts_folder(), account.old_data_source());
  bool exists = false;
  try {
    std::move_only_function<void()> job = [&] {
      exists = account_data_exists_body(account.accounts_folder(), account.old_data_source());
    };
    co_await app.blocking->run(std::move(job));
  } catch (...) {
    co_return false;
  }
  co_return exists;
}

}  // namespace zelto::account
