/*
 * Moves the program from one open account to another and keeps the record of which one is open.
 * `switch_account` closes the old account, waits for its last sync, then points the secret store,
 * the state database and the engine at the new account's folder, in that order. The account is
 * published last, through `finish_account_open`, so whoever reads it from `AccountState` finds its
 * parts already opened. A failure on the way undoes the steps taken since the secret store was
 * pointed at the account.
 */
#include "app/src/account/account_switch.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json/object.hpp>

#include "app/src/kl/kl_open.hpp"
#include "app/src/world/state_db_marks.hpp"
#include "kl/core/trace.hpp"

namespace zelto::account {

namespace asio = boost::asio;

namespace {

const std::shared_ptr<spdlog::logger>& switch_log() {
  static const auto logger = ovik_kl::tracing_logger(kAccountLogTarget);
  return logger;
}


asio::awaitable<bool> race_run_end_slice(kl::RunnerRunWatch& runner, const runner::Clock& clock,
                                         std::chrono::milliseconds slice) {
  using namespace asio::experimental::awaitable_operators;
  // The first of the two to finish cancels the other, and index 0 means that the run's end came
  // first. When the sleep wins, the flag is asked once more, so a run that ended just at the limit
  // still counts as ended.
  auto woke = co_await (kl::wait_runner_run_end(runner) || clock.sleep(slice));
  co_return woke.index() == 0 || !runner.run_in_flight();
}

/// Whether the runner's current run ends within `limit` on `clock`. The race runs on a
/// strand of its own, so the cancellation of the losing side is delivered in order with
/// its handlers.
asio::awaitable<bool> run_ended_within(kl::RunnerRunWatch& runner, const runner::Clock& clock,
                                       std::chrono::milliseconds limit) {
  auto strand = asio::make_strand(co_await asio::this_coro::executor);
  co_return co_await asio::co_spawn(strand, race_run_end_slice(runner, clock, limit), asio::use_awaitable);
}

/// The close steps of the holder's account close, done on this account record.
class AccountRecordCloseSteps final : public kl::AccountCloseSteps {
 public:
  explicit AccountRecordCloseSteps(const AccountApp& app) : app_(app) {}
  std::optional<std::string> take_current_account() override {
    std::optional<SessionIdentity> closing;
    if (app_.account) {
      // Read before the next line empties the record, as the holder needs the id of the account
      // being closed. Clearing the open error as well keeps `account_ready` from reporting the
      // closed account's failure for the next one.
      closing = app_.account->current_account();
      app_.account->send_current_account(std::nullopt);
      app_.account->set_last_open_error(std::nullopt);
      app_.account->deferred_start_pending.store(false);
    }
    if (!closing) return std::nullopt;
    return closing->id;
  }
  // The `account::` prefix is needed: inside the class, the plain name finds this member and not
  // the free function.
  asio::awaitable<void> stop_account_work() override { co_await account::stop_account_work(app_.work); }
  void close_state_db() override {
    if (app_.state_db) store::close_state_db(*app_.state_db);
  }
  // Ownership stays with `app_.runner`; the result is null when the program has no runner.
  kl::RunnerRunWatch* runner() override { return app_.runner.get(); }
  void clear_secret_account() override {
    if (app_.set_secret_account) app_.set_secret_account(std::nullopt);
  }
  asio::awaitable<bool> last_run_ended_within(kl::RunnerRunWatch& runner, std::chrono::seconds limit) override {
    co_return co_await run_ended_within(runner, *app_.clock, limit);
  }

 private:
  // Only a reference, so the app must outlive the close; `kl_close_for_account_change` keeps these
  // steps in its own frame until the close is done.
  const AccountApp& app_;
};

/// Waits for the runner's current run in slices, without an overall limit.
asio::awaitable<void> wait_for_last_run(const AccountApp& app) {
  if (!app.runner) co_return;
  for (;;) {
    // Each slice that passes with the run still going logs one line. With the default slice of
    // 30000 ms, a run that ends after 70 s gives two lines, at about 30 s and 60 s.
    const bool ended = co_await run_ended_within(*app.runner, *app.clock, app.run_wait_slice);
    if (ended) co_return;
    switch_log()->info("account: waiting for the last sync of the account before to end");
  }
}

void clear_secret_account(const AccountApp& app) {
  if (app.set_secret_account) app.set_secret_account(std::nullopt);
}

}  // namespace

// `failure` must not be null, as rethrowing a null pointer is undefined; the callers here test for
// that first. Throwing it again is the way to reach its `what()`.
std::string task_failure_text(const std::exception_ptr& failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const std::exception& error) {
    return error.what();
  } catch (...) {
    return "the task ended without a result";
  }
}

std::optional<SessionIdentity> AccountState::current_account() const {
  // Answers a copy made under the lock, so the caller's value stays the same while another thread
  // replaces the account.
  std::lock_guard lock(mutex_);
  return current_;
}

void AccountState::send_current_account(std::optional<SessionIdentity> identity) {
  {
    std::lock_guard lock(mutex_);
    current_ = std::move(identity);
  }
  // Advanced after the value is stored and the lock released, so a watcher woken by the count
  // reads the new account and does not meet a held mutex.
  changes_.advance();
}

std::optional<std::string> AccountState::last_open_error() const {
  std::lock_guard lock(mutex_);
  return last_open_error_;
}

void AccountState::set_last_open_error(std::optional<std::string> text) {
  std::lock_guard lock(mutex_);
  last_open_error_ = std::move(text);
}

StateDbOpener own_world_database(std::shared_ptr<lib::RefusalDialog> dialog) {
  // The opener shares ownership of the dialog, so it can be kept and called later. With a failure
  // text "x" it answers "open store: x", which `switch_account` turns into "the state database did
  // not open: open store: x".
  return [dialog](const std::filesystem::path& path) -> std::expected<std::unique_ptr<store::StateDb>, std::string> {
    auto opened = world::open_state_db(path);
    if (opened) return std::move(*opened);
    const bool refused = opened.error().kind == world::StateDbOpenFailure::Kind::refused;
    const std::string& text = opened.error().text;
    const std::string_view title =
        refused ? "Zelto will not open its settings database" : "Zelto could not open your settings database";
    ovik_kl::tracing_logger("app_lib::world")->error("{}: {}", title, text);
    if (dialog) lib::show_refusal_dialog(*dialog, title, text);
    return std::unexpected("open store: " + text);
  };
}

asio::awaitable<void> kl_close_for_account_change(const AccountApp& app) {
  AccountRecordCloseSteps steps(app);
  co_await kl::kl_close_for_account_change(app.kl, steps);
}

// `app.account` must be set, as it is used without a check. From the call of `set_secret_account`
// on, each failing return has to clear the secret account again, and once the database is
// installed it has to close that too; a new step between them must do the same.
asio::awaitable<std::expected<void, std::string>> switch_account(const AccountApp& app, SessionIdentity identity,
                                                                 bool confirmed) {
  AccountState& account = *app.account;
  if (auto open = account.current_account()) {
    // The same account is only sent again, which takes over a changed e-mail address and wakes the
    // watchers. Database and engine stay open, and no "account-changed" event goes out.
    if (open->id == identity.id) {
      account.send_current_account(std::move(identity));
      co_return std::expected<void, std::string>();
    }
    co_await kl_close_for_account_change(app);
  }
  // Outside the branch above on purpose of order: a close waits for the run only up to a limit, so
  // a sync may still be going even when no account is open. It has to end before the folders and
  // the database change hands.
  co_await wait_for_last_run(app);

  const std::filesystem::path folder = account.accounts_folder() / identity.id;
  if (const auto& old = account.old_data_source(); old && old_data::old_data_may_move(*old, folder)) {
    // Capturing by reference works because the task is awaited before these locals go out of
    // scope.
    std::function<std::expected<bool, std::string>()> move = [&] {
      return old_data::move_old_data(*old, folder, identity, confirmed, app.move_legacy_ai_secret);
    };
    auto moved = co_await on_blocking(app, std::move(move));
    // A throw in the task and a failure of the move are folded into one outcome.
    std::expected<bool, std::string> outcome = moved ? std::move(*moved) : std::unexpected(std::move(moved.error()));
    // A failed move does not stop the switch: the account opens without the old data.
    if (!outcome) {
      switch_log()->warn("account: the data from before zelto#839 did not move, and stays in place: {}",
                         outcome.error());
      switch_log()->error("account: the data from before zelto#839 did not move");
    } else if (*outcome) {
      switch_log()->info("account: the data from before zelto#839 is now the data of {}", identity.id);
    }
  }

  // Set before the engine opens, since its open task starts with the "ai" key, which has to be the
  // new account's.
  if (app.set_secret_account) app.set_secret_account(identity.id);

  if (!app.state_db) {
    clear_secret_account(app);
    co_return std::unexpected(std::string(kStateDbNotManaged));
  }
  const std::filesystem::path db_path = folder / "zelto-state.db";
  std::function<std::expected<std::unique_ptr<store::StateDb>, std::string>()> open = [&] {
    // Without a configured opener the own one is used with no dialog, so a failure is logged and
    // returned but not shown.
    if (!app.open_world_database) return own_world_database(nullptr)(db_path);
    return app.open_world_database(db_path);
  };
  auto opened = co_await on_blocking(app, std::move(open));
  // Lifts the opener's failure to the outer layer, so that one check covers it and a throw. After
  // that check, the three stars below pass the two layers and the pointer.
  if (opened && !*opened) opened = std::unexpected(std::move(opened->error()));
  if (!opened) {
    clear_secret_account(app);
    co_return std::unexpected("the state database did not open: " + opened.error());
  }
  if (auto installed = store::install_state_db(*app.state_db, ***opened); !installed) {
    clear_secret_account(app);
    co_return std::unexpected(std::move(installed.error()));
  }

  // For failures after the install: the database is closed as well, which the earlier exits did
  // not need.
  auto fail_knowledge_layer = [&](std::string text) -> std::expected<void, std::string> {
    store::close_state_db(*app.state_db);
    clear_secret_account(app);
    return std::unexpected(std::move(text));
  };
  // The holder's open at the folder: under its switch lock the slot becomes Opening, the
  // ledger folder is stored, the generation rises and an engine it held is stopped; then
  // the open task starts with the "ai" key. Its failure texts are the switch's.
  if (auto started = co_await kl::open_engine(app.kl, folder); !started) {
    co_return fail_knowledge_layer(std::move(started.error()));
  }
  finish_account_open(app, identity);
  co_return std::expected<void, std::string>();
}

void finish_account_open(const AccountApp& app, const SessionIdentity& identity) {
  app.account->send_current_account(identity);
  app.account->set_last_open_error(std::nullopt);
  switch_log()->info("account: {} is open", identity.id);
  // The sweep needs the pool too, because the deletion blocks and runs on the pool's executor.
  if (app.ai_probe_sweep_available && app.delete_secret && app.blocking) {
    asio::co_spawn(
        app.blocking->executor(),
        [del = app.delete_secret]() -> asio::awaitable<void> {
          if (auto deleted = del("ai_probe"); !deleted) {
            switch_log()->warn("account: the stale 'ai_probe' staging secret was not cleared: {}", deleted.error());
          }
          co_return;
        },
        asio::detached);
  }
  emit_account_changed(app, identity);
}

void emit_account_changed(const AccountApp& app, const std::optional<SessionIdentity>& identity) {
  if (!identity) {
    kl::emit_account_changed(app.kl, boost::json::value(nullptr));
    return;
  }
  // The same shape as the answer of `account_ready`: an object with "id" and "email".
  boost::json::object payload;
  payload["id"] = identity->id;
  payload["email"] = identity->email;
  kl::emit_account_changed(app.kl, payload);
}

void emit_google_account_mismatch(const AccountApp& app) {
  // Without an event channel the message is dropped and nothing is logged.
  if (!app.kl.events) return;
  if (auto sent = app.kl.events->emit("google-account-mismatch", boost::json::value(nullptr)); !sent) {
    ovik_kl::tracing_logger("app_lib::auth")
        ->warn("could not tell the window about the Google account with another address: {}", sent.error());
  }
}

}  // namespace zelto::account
