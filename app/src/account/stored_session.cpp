#include "app/src/account/stored_session.hpp"

#include <functional>

#include "kl/core/trace.hpp"

namespace zelto::account {

boost::asio::awaitable<StoredSession> read_stored_session(const AccountApp& app) {
  StoredSession stored;
  if (!app.secrets || !app.blocking) co_return stored;
  std::optional<std::string> bearer;
  std::optional<SessionIdentity> identity;
  std::move_only_function<void()> job = [&bearer, &identity, secrets = app.secrets] {
    auto token = secrets->read_session_secret();
    if (!token || !*token) return;
    bearer = std::move(**token);
    auto secret = secrets->read_secret("session");
    if (secret && *secret) identity = account_identity_from_json((*secret)->meta);
  };
  try {
    co_await app.blocking->run(std::move(job));
  } catch (...) {
    // A read that did not finish counts as no session.
    co_return stored;
  }
  stored.bearer = std::move(bearer);
  if (stored.bearer) stored.identity = std::move(identity);
  co_return stored;
}

boost::asio::awaitable<bool> stored_session_unchanged(const AccountApp& app, std::string bearer) {
  const StoredSession stored = co_await read_stored_session(app);
  co_return stored.bearer == bearer && !stored.identity;
}

void run_deferred_start(const AccountApp& app) {
  const DeferredStart& start = app.deferred_start;
  if (start.clear_telemetry_context) start.clear_telemetry_context();
  if (start.agent_restart_in_background) start.agent_restart_in_background();
  if (start.spawn_sources_startup) start.spawn_sources_startup();
}

boost::asio::awaitable<std::expected<void, std::string>> open_stored_account(const AccountApp& app,
                                                                             SessionIdentity identity) {
  if (!app.account) co_return std::unexpected(std::string("This copy of Zelto keeps no account data."));
  AccountState& account = *app.account;
  auto held = co_await account.account_lock().lock();
  if (auto open = account.current_account()) {
    if (account.deferred_start_pending.exchange(false)) {
      run_deferred_start(app);
    } else {
      ovik_kl::tracing_logger(kAccountLogTarget)->info("account: {} is open already", open->id);
    }
    co_return std::expected<void, std::string>();
  }
  if (auto recorded = account.last_open_error()) co_return std::unexpected(std::move(*recorded));
  auto switched = co_await switch_account(app, identity, false);
  if (!switched) {
    std::string text = account_open_error_text(identity, switched.error());
    account.set_last_open_error(text);
    co_return std::unexpected(std::move(text));
  }
  run_deferred_start(app);
  co_return std::expected<void, std::string>();
}

}  // namespace zelto::account
