#pragma once
// Closing and stopping the knowledge layer: the stop at quit (and the page's stop), the
// close at an account change, and the wait for the source runner's current run that
// comes before a close.

#include <chrono>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "app/src/kl/kl_app.hpp"
#include "app/src/kl/kl_state.hpp"
#include "kl/runtime/watch.hpp"

namespace zelto::kl {

/// Log target of the account lines of the close.
inline constexpr std::string_view kAccountLogTarget = "app_lib::account";

/// Under the switch lock: the slot becomes `Opening` while an account folder is set,
/// else `NoAccount`, and the engine it held is stopped (its tasks get the holder's stop
/// grace, the rest are cancelled, and the ledger lock file is closed). Readers meanwhile
/// see the new slot, never the engine being stopped. The lost-hold text when the
/// holder's locks are poisoned.
boost::asio::awaitable<std::expected<void, std::string>> stop_knowledge_layer(std::shared_ptr<KlState> state);

/// `stop_knowledge_layer` of the registered holder; success without one.
boost::asio::awaitable<std::expected<void, std::string>> kl_stop(const KlApp& app);

/// The stop at quit: runs `kl_stop` on the holder's runtime while the calling thread
/// waits, at most the holder's quit limit (12 s), and logs a stop that failed, overran
/// or took a second or more. Call it from a thread that drives no asynchronous runtime:
/// on one it only starts the stop and logs that it could not wait.
void kl_stop_at_quit(const KlApp& app);

/// What the close needs of the source runner: its sources lock and whether a run is in
/// flight. The runner implements it.
class RunnerRunWatch {
 public:
  virtual ~RunnerRunWatch() = default;
  /// Takes the sources lock for writing and lets it go at once: completes once every
  /// holder of the lock, reader or writer, has let go.
  virtual boost::asio::awaitable<void> pass_sources_lock() = 0;
  virtual bool run_in_flight() const = 0;
  /// Advanced after every change of `run_in_flight`.
  virtual const ovik_kl::engine::EventCount& in_flight_changes() const = 0;
};

/// Ends once the runner has no run in flight; no time limit of its own.
boost::asio::awaitable<void> wait_runner_run_end(RunnerRunWatch& runner);

/// The holder's part of a close, under the switch lock: the generation rises (an open
/// still running for the closed account drops its result), the slot becomes
/// `NoAccount`, the folder none, and the engine the slot held is stopped. A lost-hold
/// text skips the rest; the engine is then let go without a stop.
boost::asio::awaitable<std::expected<void, std::string>> kl_close_knowledge_layer(std::shared_ptr<KlState> state);

/// What the account code does around a close; it sits above this layer and implements
/// this for it.
class AccountCloseSteps {
 public:
  virtual ~AccountCloseSteps() = default;
  /// Takes the current account's name and leaves none (telling its watchers, clearing
  /// its state-database handle); none when no account was open.
  virtual std::optional<std::string> take_current_account() = 0;
  /// Stops agent access and makes the runner forget every source; waited for.
  virtual boost::asio::awaitable<void> stop_account_work() = 0;
  /// Closes the state database's connection.
  virtual void close_state_db() = 0;
  /// The runner, when one exists.
  virtual RunnerRunWatch* runner() = 0;
  /// Makes the secret store's current account nobody.
  virtual void clear_secret_account() = 0;
  /// True once the runner's current run has ended, false when `limit` passed first. The
  /// default times it on the runtime's steady timer; the account code times it on its
  /// own clock.
  virtual boost::asio::awaitable<bool> last_run_ended_within(RunnerRunWatch& runner, std::chrono::seconds limit);
};

/// How long a close waits for the runner's last run.
inline constexpr std::chrono::seconds kLastRunWait{30};

/// The close at an account change: the account is taken and its work stopped; when one
/// was open, its state database closes, the runner's last run gets up to 30 s, the
/// holder closes its knowledge layer (`kl_close_knowledge_layer`; a failure is logged),
/// the secret store forgets the account, "account: <name> is closed" is logged and
/// "account-changed" is emitted with null. Never fails.
boost::asio::awaitable<void> kl_close_for_account_change(const KlApp& app, AccountCloseSteps& steps);

/// Emits "account-changed" with `payload` (null for a closed account); a failure is
/// logged.
void emit_account_changed(const KlApp& app, const boost::json::value& payload);

}  // namespace zelto::kl
