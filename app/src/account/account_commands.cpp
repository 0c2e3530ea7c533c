/*
 * Answers the page from the shared account record and the stored session, with the slow reads
 * passed to `on_blocking`. `account_ready` is a polling loop that shares its work with a
 * stored-session task: the running flag, the lookup count and a tried lock decide whether a pass
 * acts itself or only waits. The identity in its answer is taken from the account record, even
 * after an opening of its own.
 */
#include "app/src/account/account_commands.hpp"

#include <exception>
#include <functional>
#include <optional>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/json/object.hpp>

#include "app/src/account/account_data.hpp"
#include "app/src/account/signal_wait.hpp"
#include "app/src/account/stored_session.hpp"
#include "kl/core/trace.hpp"

namespace zelto::account {

namespace asio = boost::asio;

namespace {

using StoredSessionRead = std::expected<std::optional<secrets::StoredSecret>, std::string>;

std::string open_failed(std::string_view text) {
  std::string failed(kAccountOpenFailedCode);
  failed += ": ";
  failed += text;
  return failed;
}

boost::json::value identity_json(const SessionIdentity& identity) {
  boost::json::object answer;
  answer["id"] = identity.id;
  answer["email"] = identity.email;
  return answer;
}

}  // namespace

boost::asio::awaitable<bool> account_data_exists(const AccountApp& app) {
  if (!app.account) co_return false;
  const AccountState& account = *app.account;
  std::function<bool()> look = [&account] {
    return account_data_exists_body(account.accounts_folder(), account.old_data_source());
  };
  auto exists = co_await on_blocking(app, std::move(look));
  // A task that threw and a plain "no" both come out as false, so the page cannot tell them apart.
  co_return exists && *exists;
}

boost::asio::awaitable<AccountReadyAnswer> account_ready(const AccountApp& app) {
  if (!app.account) co_return boost::json::value(nullptr);
  AccountState& account = *app.account;
  // Taken before the look at the account: `send_current_account` stores first and advances
  // afterwards, so an account that opens after the look leaves an epoch different from `seen`.
  std::uint64_t seen = account.current_account_changes().epoch();
  for (;;) {
    if (auto open = account.current_account()) co_return identity_json(*open);

    std::function<StoredSessionRead()> read = [secrets = app.secrets]() -> StoredSessionRead {
      // Without a reader the empty optional counts as "nothing stored", which ends in the null
      // answer below.
      if (!secrets) return std::optional<secrets::StoredSecret>();
      return secrets->read_secret(secrets::kSessionSecret);
    };
    auto outcome = co_await on_blocking(app, std::move(read));
    // The layers come off in turn: the outer failure is a throw in the blocking task, the inner
    // one is the reader's own, and an empty optional means no session.
    if (!outcome) co_return std::unexpected(open_failed("the stored session was not read: " + outcome.error()));
    if (!*outcome) {
      if (outcome->error().starts_with(kKeyringUnavailableCode)) co_return std::unexpected(outcome->error());
      co_return std::unexpected(open_failed("the stored session was not readable: " + outcome->error()));
    }
    if (!**outcome) co_return boost::json::value(nullptr);
    const secrets::SecretMeta& meta = (**outcome)->meta;

    // A stored-session task waiting for the keyring reads again at once.
    account.read_again_signal().advance();
    // `set_last_open_error` does not advance the change count, so a failure recorded during the
    // wait is found here on a later pass, which the wait's time limit brings about.
    if (auto recorded = account.last_open_error()) co_return std::unexpected(open_failed(*recorded));

    // The lock is only tried, and let go at once: `open_stored_account` takes it itself.
    if (!account.session_task_running.load() && account.account_lock().try_lock().has_value()) {
      if (auto identity = account_identity_from_json(meta)) {
        auto opened = co_await open_stored_account(app, *identity);
        if (!opened) co_return std::unexpected(open_failed(opened.error()));
        continue;
      }
      // A lookup may outlast a pass; without this count, later passes could start more of them.
      if (account.lookups_in_progress.load() == 0) {
        auto executor = co_await asio::this_coro::executor;
        asio::co_spawn(executor, account_task(app, true), [](std::exception_ptr fault) {
          if (!fault) return;
          ovik_kl::tracing_logger(kAccountLogTarget)
              ->error("account: the lookup of the stored session's account ended by a fault: {}",
                      task_failure_text(fault));
        });
      }
    }

    co_await signalled_within(account.current_account_changes(), seen, *app.clock, kAccountReadyPass);
    seen = account.current_account_changes().epoch();
  }
}

}  // namespace zelto::account
