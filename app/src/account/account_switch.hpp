#pragma once
// The one open account and its changes: `AccountState`, the shared record of which account
// is open; `switch_account`, which makes an account the open one (closing another first);
// `kl_close_for_account_change`, which closes the open one in its fixed order; and
// `finish_account_open`, which publishes a newly opened account.
//
// A failed switch leaves no account open: no current account, no secret-store account,
// no state-database connection.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <exception>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "app/src/account/account_record.hpp"
#include "app/src/account/account_work.hpp"
#include "app/src/account/old_data.hpp"
#include "app/src/kl/kl_app.hpp"
#include "app/src/kl/kl_stop.hpp"
#include "app/src/lib/refusal_dialog.hpp"
#include "app/src/secrets/keyring_state.hpp"
#include "app/src/secrets/secret_reader.hpp"
#include "app/src/store/state_db.hpp"
#include "app/src/world/context_state.hpp"
#include "connectors/runner/platform/clock.hpp"
#include "kl/runtime/async_mutex.hpp"
#include "kl/runtime/runtime.hpp"
#include "kl/runtime/watch.hpp"

namespace zelto::account {

inline constexpr std::string_view kStateDbNotManaged = "the state database is not managed";
/// What opening an account answers when the program keeps no account record.
inline constexpr std::string_view kNoAccountRecord = "This copy of Zelto keeps no account data.";

/// Created once at start-up and shared by the account code, the sign-in and the account
/// commands.
class AccountState {
 public:
  AccountState(std::filesystem::path accounts_folder, std::optional<old_data::OldDataSource> old_data_source)
      : accounts_folder_(std::move(accounts_folder)), old_data_source_(std::move(old_data_source)) {}
  AccountState(const AccountState&) = delete;
  AccountState& operator=(const AccountState&) = delete;

  const std::filesystem::path& accounts_folder() const { return accounts_folder_; }
  const std::optional<old_data::OldDataSource>& old_data_source() const { return old_data_source_; }

  std::optional<SessionIdentity> current_account() const;
  /// Replaces the open account and wakes every watcher, also when the value is unchanged.
  void send_current_account(std::optional<SessionIdentity> identity);
  /// Advanced after every send.
  const ovik_kl::engine::EventCount& current_account_changes() const { return changes_; }

  /// Held by whoever opens the stored session's account or acts on a cloud answer, and
  /// by the sign-in while it closes another account.
  ovik_kl::engine::AsyncMutex& account_lock() { return account_lock_; }
  /// Raised by the account commands: the stored-session task reads again at once.
  ovik_kl::engine::EventCount& read_again_signal() { return read_again_; }

  std::optional<std::string> last_open_error() const;
  void set_last_open_error(std::optional<std::string> text);

  std::atomic<std::uint32_t> lookups_in_progress{0};
  std::atomic<bool> session_task_running{false};
  std::atomic<bool> deferred_start_pending{false};

 private:
  const std::filesystem::path accounts_folder_;
  const std::optional<old_data::OldDataSource> old_data_source_;
  mutable std::mutex mutex_;
  std::optional<SessionIdentity> current_;
  std::optional<std::string> last_open_error_;
  ovik_kl::engine::EventCount changes_;
  ovik_kl::engine::EventCount read_again_;
  ovik_kl::engine::AsyncMutex account_lock_;
};

/// Opens the own context's state database at a path: the opened database or the text
/// the switch words as "the state database did not open: " + text.
using StateDbOpener =
    std::function<std::expected<std::unique_ptr<store::StateDb>, std::string>(const std::filesystem::path&)>;

/// The own context's opener: `world::open_state_db`; a refusal r is logged at error level
/// as "Zelto will not open its settings database: " + r and shown in `dialog` (when
/// given) titled "Zelto will not open its settings database", a failure e as "Zelto
/// could not open your settings database: " + e, titled "Zelto could not open your
/// settings database"; either answers "open store: " + the text.
StateDbOpener own_world_database(std::shared_ptr<lib::RefusalDialog> dialog);

/// What an account's first open in this run still owes the rest of the program; none of
/// it is awaited.
struct DeferredStart {
  std::function<void()> clear_telemetry_context;
  std::function<void()> agent_restart_in_background;
  std::function<void()> spawn_sources_startup;
};

/// The running program as the account code sees it: each part null or empty when the
/// program does not run it.
struct AccountApp {
  std::shared_ptr<AccountState> account;
  /// The knowledge-layer holder and the page's event channel.
  kl::KlApp kl;
  /// The shared state-database holder.
  std::shared_ptr<store::StateDb> state_db;
  AccountWork work;
  std::shared_ptr<kl::RunnerRunWatch> runner;
  std::shared_ptr<ovik_kl::engine::BlockingPool> blocking;
  /// Times the waits for the runner's last run (the close's 30 s and the switch's
  /// slices) and the stored-session task's back-off waits.
  std::shared_ptr<const runner::Clock> clock = runner::system_clock();
  std::chrono::milliseconds run_wait_slice{30000};
  /// The secret store's `set_secret_account`, `move_legacy_ai_secret` and `delete_secret`.
  std::function<void(std::optional<std::string_view>)> set_secret_account;
  old_data::LegacyAiKeyMove move_legacy_ai_secret;
  std::function<std::expected<void, std::string>(std::string_view)> delete_secret;
  /// `check_available` of the AI-key staging sweep in this context.
  bool ai_probe_sweep_available = true;
  StateDbOpener open_world_database;
  DeferredStart deferred_start;
  /// Where the stored session is read.
  std::shared_ptr<secrets::SecretReader> secrets;
  /// The secret store's `write_secret`.
  std::function<std::expected<void, std::string>(std::string_view, const boost::json::value&,
                                                 const secrets::SecretMeta&)>
      write_secret;
  /// The keyring probe (`secrets::keyring_probe`); null counts as a keyring that answers.
  std::function<secrets::KeyringState()> keyring_probe;
  /// The gate configuration's CLOUD_AUTH_URL; the environment's value overrides it.
  std::function<std::optional<std::string>()> cloud_auth_url;
  /// The context the program runs in; null is the user's own data, every part available.
  std::shared_ptr<const world::ContextState> context;
};

/// The text of a blocking task that ended by a throw: what it threw, or "the task ended
/// without a result".
std::string task_failure_text(const std::exception_ptr& failure);

/// Runs `work` on `app.blocking` (on this thread when there is no pool) and answers its
/// result; a throw becomes its task_failure_text.
template <class T>
boost::asio::awaitable<std::expected<T, std::string>> on_blocking(const AccountApp& app, std::function<T()> work) {
  if (!app.blocking) {
    try {
      co_return work();
    } catch (...) {
      co_return std::unexpected(task_failure_text(std::current_exception()));
    }
  }
  std::optional<T> result;
  std::exception_ptr failure;
  try {
    std::move_only_function<void()> job = [&result, &work] { result.emplace(work()); };
    // A named local: GCC 12 destroys the temporaries of a co_await expression twice.
    auto running = app.blocking->run(std::move(job));
    co_await std::move(running);
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) co_return std::unexpected(task_failure_text(failure));
  co_return std::move(*result);
}

/// Makes `identity` the open account; the failure text leaves no account open. The
/// caller holds the account lock where it can race.
boost::asio::awaitable<std::expected<void, std::string>> switch_account(const AccountApp& app,
                                                                        SessionIdentity identity, bool confirmed);

/// Closes the open account in its fixed order (see kl_close_for_account_change of the
/// holder); the work of the account is stopped even when none was open. Never fails.
boost::asio::awaitable<void> kl_close_for_account_change(const AccountApp& app);

/// Publishes an opened account: current account, "account: <id> is open", the sweep of
/// the stale "ai_probe" secret (not awaited), "account-changed" with {"id","email"}.
void finish_account_open(const AccountApp& app, const SessionIdentity& identity);

/// "account-changed" with the account, or null; a failure is logged.
void emit_account_changed(const AccountApp& app, const std::optional<SessionIdentity>& identity);
/// "google-account-mismatch" with null; a failure is logged.
void emit_google_account_mismatch(const AccountApp& app);

}  // namespace zelto::account
