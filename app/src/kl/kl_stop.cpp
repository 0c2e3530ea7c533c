/*
 * Stops the engine on command, at quit and when the account closes. Each path takes the switch
 * lock, changes the slot first so that new callers no longer get the engine, and then awaits the
 * stop with the slot lock already released. Command and quit keep the account folder and the
 * generation, while an account close raises the generation and clears the folder, so an open begun
 * for the old account finds itself outdated. An account change wraps that close in a fixed order:
 * account work, state database, last sync, knowledge layer, secrets, event.
 */
#include "app/src/kl/kl_stop.hpp"

#include <chrono>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "kl/core/trace.hpp"
#include "kl/runtime/runtime.hpp"

namespace zelto::kl {
namespace {

namespace asio = boost::asio;

const std::shared_ptr<spdlog::logger>& stop_log() {
  static const auto logger = ovik_kl::tracing_logger(kKlLogTarget);
  return logger;
}

const std::shared_ptr<spdlog::logger>& account_log() {
  static const auto logger = ovik_kl::tracing_logger(kAccountLogTarget);
  return logger;
}

std::string stop_fault_text(const std::exception_ptr& fault) {
  try {
    // An exception_ptr can only be read by rethrowing it; the second handler catches thrown values
    // that are not a std::exception, so nothing escapes into the completion handler that calls
    // this.
    std::rethrow_exception(fault);
  } catch (const std::exception& error) {
    return error.what();
  } catch (...) {
    return "the stop ended by a fault that carried no message";
  }
}

asio::awaitable<bool> race_run_end(RunnerRunWatch& runner, std::chrono::seconds limit) {
  using namespace asio::experimental::awaitable_operators;
  asio::steady_timer timer(co_await asio::this_coro::executor, limit);
  // The operator cancels the losing side and waits for it to finish, so neither side still uses
  // `runner` or `timer` afterwards. Index 0 means the run ended, 1 that the limit passed first.
  auto woke = co_await (wait_runner_run_end(runner) || timer.async_wait(asio::use_awaitable));
  co_return woke.index() == 0;
}

// Whether the run ended within `limit`. The race runs on a strand of its own, so the
// cancellation of the losing side is delivered in order with its handlers.
asio::awaitable<bool> run_end_within(RunnerRunWatch& runner, std::chrono::seconds limit) {
  auto strand = asio::make_strand(co_await asio::this_coro::executor);
  co_return co_await asio::co_spawn(strand, race_run_end(runner, limit), asio::use_awaitable);
}

// What the quitting thread waits for.
struct QuitOutcome {
  // Guards `done` and `result`; the waiter reads `result` only after it has seen `done` under this
  // lock.
  std::mutex mutex;
  std::condition_variable ended;
  bool done = false;
  std::expected<void, std::string> result;
};

}  // namespace

asio::awaitable<std::expected<void, std::string>> stop_knowledge_layer(std::shared_ptr<KlState> state) {
  auto guard = co_await state->switch_lock().lock();
  auto folder = state->account_folder();
  if (!folder) co_return std::unexpected(std::move(folder.error()));
  // With an account still set, callers hear that the layer is starting; without one, that nobody
  // is signed in.
  auto kept = kl_set_slot(*state, *folder ? KlSlot::opening() : KlSlot::no_account());
  if (!kept) co_return std::unexpected(std::move(kept.error()));
  // The switch lock is still held, so an open that needs it waits until this stop returns.
  if (*kept) co_await (*kept)->stop(state->seams().stop_grace, state->seams().blocking.get());
  co_return std::expected<void, std::string>();
}

asio::awaitable<std::expected<void, std::string>> kl_stop(const KlApp& app) {
  if (!app.state) co_return std::expected<void, std::string>();
  co_return co_await stop_knowledge_layer(app.state);
}

void kl_stop_at_quit(const KlApp& app) {
  if (!app.state) return;
  std::shared_ptr<KlState> state = app.state;
  // Shared with the completion handler, which may run long after this function has given up and
  // returned.
  auto outcome = std::make_shared<QuitOutcome>();
  const auto start = std::chrono::steady_clock::now();
  asio::co_spawn(state->seams().executor, stop_knowledge_layer(state),
                 [outcome](std::exception_ptr fault, std::expected<void, std::string> result) {
                   std::lock_guard lock(outcome->mutex);
                   outcome->done = true;
                   outcome->result = fault ? std::unexpected(stop_fault_text(fault)) : std::move(result);
                   outcome->ended.notify_all();
                 });
  // A worker of the runtime that waited here could be the one the stop needs.
  if (ovik_kl::engine::on_async_thread()) {
    stop_log()->warn("knowledge layer: the stop at quit runs on without being waited for");
    return;
  }
  const std::chrono::milliseconds limit = state->seams().quit_limit;
  std::unique_lock lock(outcome->mutex);
  // The predicate covers a stop that finished before the wait began, whose notification nobody
  // heard, as well as spurious wakeups.
  if (!outcome->ended.wait_for(lock, limit, [&] { return outcome->done; })) {
    stop_log()->warn(
        "knowledge layer: it did not stop within {} s of the quit; the ledger's lock file is left for the operating "
        "system to reclaim",
        std::chrono::duration_cast<std::chrono::seconds>(limit).count());
    return;
  }
  if (!outcome->result) {
    stop_log()->warn("knowledge layer: the stop failed: {}", outcome->result.error());
    return;
  }
  const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
  // A stop of 0.4 s leaves no line; one of 2.34 s is logged as 2.3 s.
  if (elapsed >= std::chrono::seconds(1)) {
    stop_log()->info("knowledge layer: stopped in {:.1f} s — it was still working when the quit came", elapsed.count());
  }
}

asio::awaitable<void> wait_runner_run_end(RunnerRunWatch& runner) {
  co_await runner.pass_sources_lock();
  for (;;) {
    // The epoch is read before the flag. If it reads 7 and the run ends right after the check, the
    // epoch moves to 8 and the wait past 7 returns at once; read after the check, 8 would count as
    // seen and the wait could miss the end.
    const std::uint64_t seen = runner.in_flight_changes().epoch();
    if (!runner.run_in_flight()) co_return;
    co_await runner.in_flight_changes().async_wait_past(seen);
  }
}

asio::awaitable<std::expected<void, std::string>> kl_close_knowledge_layer(std::shared_ptr<KlState> state) {
  auto guard = co_await state->switch_lock().lock();
  // Raised before anything that can fail, so an open of the old generation is outdated even when a
  // poisoned lock ends this close early.
  state->raise_generation();
  auto kept = kl_set_slot(*state, KlSlot::no_account());
  if (!kept) co_return std::unexpected(std::move(kept.error()));
  // A poisoned folder lock lets the engine go without a stop.
  if (auto cleared = state->set_account_folder(std::nullopt); !cleared) {
    co_return std::unexpected(std::move(cleared.error()));
  }
  if (*kept) co_await (*kept)->stop(state->seams().stop_grace, state->seams().blocking.get());
  co_return std::expected<void, std::string>();
}

asio::awaitable<bool> AccountCloseSteps::last_run_ended_within(RunnerRunWatch& runner, std::chrono::seconds limit) {
  co_return co_await run_end_within(runner, limit);
}

// Holds `app` and `steps` by reference across its waits, so the caller must keep both alive until
// it ends. Without a current account it still stops the account work, but closes nothing and sends
// no event.
asio::awaitable<void> kl_close_for_account_change(const KlApp& app, AccountCloseSteps& steps) {
  std::optional<std::string> account = steps.take_current_account();
  co_await steps.stop_account_work();
  if (!account) co_return;
  steps.close_state_db();
  if (RunnerRunWatch* runner = steps.runner()) {
    // Running out of time is only logged; the close goes on while the run may still be in flight.
    if (!co_await steps.last_run_ended_within(*runner, kLastRunWait)) {
      account_log()->warn("account: the last sync did not end within {} s; the next account waits for it",
                          kLastRunWait.count());
    }
  }
  if (app.state) {
    auto closed = co_await kl_close_knowledge_layer(app.state);
    // A failed close does not end the change: the secrets are still cleared and the event is still
    // sent.
    if (!closed) stop_log()->warn("knowledge layer: the close failed: {}", closed.error());
  }
  steps.clear_secret_account();
  account_log()->info("account: {} is closed", *account);
  emit_account_changed(app, boost::json::value(nullptr));
}

// Does nothing without an event sink, and a failed send is only logged, so callers need not handle
// either.
void emit_account_changed(const KlApp& app, const boost::json::value& payload) {
  if (!app.events) return;
  if (auto sent = app.events->emit("account-changed", payload); !sent) {
    account_log()->warn("account: the account-changed event did not reach the webview: {}", sent.error());
  }
}

}  // namespace zelto::kl
