#include "kl/ai/worker.hpp"

// GCC 12 at -O1 pairs the coroutine frame's own operator delete of Boost's awaitable
// operators with the global new and reports a mismatch that is not there.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
// An attempt dropped before its answer hands over an empty optional result, which GCC 12
// at -O1 under AddressSanitizer alone takes for uninitialized.
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

#include <algorithm>
#include <chrono>
#include <mutex>
#include <optional>
#include <utility>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/multiple_exceptions.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>
#include <fmt/format.h>

#include "kl/ai/stderr_line.hpp"
#include "kl/js/text.hpp"
#include "kl/js/utf16.hpp"
#include "kl/patterns/patterns.hpp"
#include "kl/runtime/watch.hpp"

namespace ovik_kl::ai {
namespace {

namespace asio = boost::asio;
using asio::experimental::awaitable_operators::operator||;
using CallResult = std::expected<ModelResponse, AiError>;

constexpr std::size_t kNoticeMessageUnits = 120;
// How long an attempt the worker cancelled may take to end (its exchange closed by the
// HTTP client's thread, the rows of an answer already in written under the engine lock)
// before the worker leaves it to end on its own; well inside the engine's stop bound.
constexpr std::uint64_t kCancelledAttemptMs = 5000;

class TimerSleeper final : public Sleeper {
 public:
  asio::awaitable<void> sleep(std::uint64_t ms) override {
    asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::milliseconds(ms));
    co_await timer.async_wait(asio::use_awaitable);
  }
};

// How one attempt ended: its result, none when it was dropped before its answer, or the
// internal fault it stopped on.
struct AttemptOutcome {
  std::exception_ptr fault;
  std::optional<CallResult> result;
};

// Where the attempt leaves its outcome, once. The outcome is kept here and the waits on
// it only wake: a wait that a race cancels can never take the outcome with it.
class AttemptMailbox {
 public:
  void deliver(AttemptOutcome outcome) {
    {
      std::lock_guard lock(mutex_);
      outcome_.emplace(std::move(outcome));
    }
    arrived_.advance();
  }
  std::optional<AttemptOutcome> take() {
    std::lock_guard lock(mutex_);
    return std::exchange(outcome_, std::nullopt);
  }
  // Ends once the outcome is here (at once when it is already).
  asio::awaitable<bool> arrival() {
    for (;;) {
      const std::uint64_t seen = arrived_.epoch();
      {
        std::lock_guard lock(mutex_);
        if (outcome_) co_return true;
      }
      co_await arrived_.async_wait_past(seen);
    }
  }

 private:
  std::mutex mutex_;
  std::optional<AttemptOutcome> outcome_;
  engine::EventCount arrived_;
};

// The attempt's own task. It does not throw on awaits after a cancellation, so that an
// answer already in when the deadline passes still gets its rows written.
asio::awaitable<std::optional<CallResult>> attempt_task(CallRecord record) {
  co_await asio::this_coro::throw_if_cancelled(false);
  try {
    co_return co_await traced_model_call(std::move(record));
  } catch (const boost::system::system_error& error) {
    if (error.code() != asio::error::operation_aborted) throw;
    co_return std::nullopt;
  }
}

// Cancels the attempt when the worker leaves before the attempt ended (its own task was
// cancelled or dropped).
class CancelAttemptOnExit {
 public:
  explicit CancelAttemptOnExit(std::shared_ptr<asio::cancellation_signal> signal) : signal_(std::move(signal)) {}
  ~CancelAttemptOnExit() { cancel(); }
  CancelAttemptOnExit(const CancelAttemptOnExit&) = delete;
  CancelAttemptOnExit& operator=(const CancelAttemptOnExit&) = delete;

  void cancel() {
    if (done_) return;
    done_ = true;
    signal_->emit(asio::cancellation_type::terminal);
  }
  void finished() { done_ = true; }

 private:
  std::shared_ptr<asio::cancellation_signal> signal_;
  bool done_ = false;
};

// Whether the engine's stop has come: raised, or its sender gone with the engine.
bool stop_came(const std::optional<engine::WatchReceiver>& stop) { return stop && (stop->raised() || stop->closed()); }

AiError stopped_call() { return AiError::failure(std::string(kStoppedCall)); }

// Waits for `ms` on the sleeper, or for the stop when it comes first: true for the stop.
asio::awaitable<bool> sleep_or_stop(std::shared_ptr<Sleeper> sleeper, std::uint64_t ms,
                                    std::optional<engine::WatchReceiver> stop) {
  if (!stop) {
    co_await sleeper->sleep(ms);
    co_return false;
  }
  auto raced = co_await (sleeper->sleep(ms) || stop->async_wait());
  co_return raced.index() == 1;
}

// Whether a wait ended by its cancellation: operation_aborted, also as the first of the
// exceptions of a race whose every side was cancelled.
bool ended_by_cancellation(std::exception_ptr fault) {
  try {
    std::rethrow_exception(fault);
  } catch (const boost::system::system_error& error) {
    return error.code() == asio::error::operation_aborted;
  } catch (const asio::multiple_exceptions& errors) {
    return ended_by_cancellation(errors.first_exception());
  } catch (...) {
    return false;
  }
}

// The attempt's outcome waited for beside another wait, until one of them ends; the
// other is cancelled then, and the group waits for it to end too. An outcome that arrived
// is taken whichever wait ended first.
struct OutcomeOr {
  std::optional<AttemptOutcome> outcome;
  bool other_ended = false;  // the other wait ended by itself, with `other_value`
  bool other_value = false;
};

asio::awaitable<OutcomeOr> outcome_or(std::shared_ptr<AttemptMailbox> mailbox, asio::awaitable<bool> other) {
  auto executor = co_await asio::this_coro::executor;
  auto arriving = asio::co_spawn(executor, mailbox->arrival(), asio::deferred);
  auto waiting_other = asio::co_spawn(executor, std::move(other), asio::deferred);
  auto group = asio::experimental::make_parallel_group(std::move(arriving), std::move(waiting_other));
  auto both = group.async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
  auto [order, arrival_fault, arrived, other_fault, other_value] = co_await std::move(both);
  OutcomeOr ended;
  ended.outcome = mailbox->take();
  if (!other_fault) {
    ended.other_ended = true;
    ended.other_value = other_value;
  } else if (!ended.outcome && !ended_by_cancellation(other_fault)) {
    std::rethrow_exception(other_fault);
  }
  co_return ended;
}

[[noreturn]] void throw_cancelled() {
  throw boost::system::system_error(asio::error::operation_aborted, "the model call was cancelled");
}

// One attempt raced against its deadline and the engine's stop. The attempt runs as a
// task of its own on the same executor; when the deadline or the stop comes first it is
// cancelled, which reaches the exchange through the cancellation slots down to the HTTP
// client, whose own thread ends the transfer and closes its connection. An attempt still
// waiting for the provider is dropped (its guard records it, the result is TimedOut, or
// the stop's error); an attempt whose answer is in finishes its rows and its result
// counts, unless the stop came, which refuses those rows anyway. A cancelled attempt that
// overruns `kCancelledAttemptMs` is left to end on its own, so the call never waits on a
// task that does not heed its cancellation.
asio::awaitable<CallResult> run_attempt(CallRecord record, std::shared_ptr<Sleeper> deadline, std::uint64_t deadline_ms,
                                        std::optional<engine::WatchReceiver> stop) {
  auto executor = co_await asio::this_coro::executor;
  auto mailbox = std::make_shared<AttemptMailbox>();
  auto signal = std::make_shared<asio::cancellation_signal>();
  CancelAttemptOnExit cancel_on_exit(signal);
  // The attempt's slot lives in the signal, so the attempt keeps it alive.
  auto deliver = [mailbox, signal](std::exception_ptr fault, std::optional<CallResult> result) {
    mailbox->deliver(AttemptOutcome{fault, std::move(result)});
  };
  asio::co_spawn(executor, attempt_task(std::move(record)), asio::bind_cancellation_slot(signal->slot(), deliver));

  // Named locals rather than temporaries inside the co_await expression: GCC 12 may
  // destroy a temporary argument of a coroutine call inside one twice.
  auto cut_off = sleep_or_stop(std::move(deadline), deadline_ms, stop);
  auto first = outcome_or(mailbox, std::move(cut_off));
  OutcomeOr raced = co_await std::move(first);
  bool stopped = false;
  if (!raced.outcome) {
    // Neither came: this task was cancelled; leaving cancels the attempt.
    if (!raced.other_ended) throw_cancelled();
    stopped = raced.other_value;
    cancel_on_exit.cancel();
    auto drain = sleep_or_stop(timer_sleeper(), kCancelledAttemptMs, std::nullopt);
    auto last = outcome_or(mailbox, std::move(drain));
    OutcomeOr drained = co_await std::move(last);
    if (!drained.outcome) {
      if (!drained.other_ended) throw_cancelled();
      co_return std::unexpected(stopped ? stopped_call() : AiError::timed_out(deadline_ms));
    }
    raced.outcome = std::move(drained.outcome);
  }
  cancel_on_exit.finished();
  AttemptOutcome& outcome = *raced.outcome;
  if (outcome.fault) std::rethrow_exception(outcome.fault);
  if (stopped) co_return std::unexpected(stopped_call());
  if (!outcome.result) co_return std::unexpected(AiError::timed_out(deadline_ms));
  co_return std::move(*outcome.result);
}

std::uint64_t backoff_delay(const std::vector<std::uint64_t>& backoff, std::uint32_t attempt) {
  if (backoff.empty()) return 0;
  std::size_t index = attempt - 1;
  return index < backoff.size() ? backoff[index] : backoff.back();
}

}  // namespace

std::shared_ptr<Sleeper> timer_sleeper() { return std::make_shared<TimerSleeper>(); }

WorkerConfig WorkerConfig::make(std::string name, std::string model, std::shared_ptr<const ModelClient> client,
                                WorkerOptions options) {
  WorkerConfig config;
  config.name = std::move(name);
  config.model = std::move(model);
  config.client = std::move(client);
  if (options.backoff_ms) config.backoff_ms = std::move(*options.backoff_ms);
  config.sleeper = options.sleeper ? std::move(options.sleeper) : timer_sleeper();
  if (options.deadline_sleeper) config.deadline_sleeper = std::move(options.deadline_sleeper);
  if (options.timeout_ms) config.timeout_ms = *options.timeout_ms;
  config.timeout_cap_ms = options.timeout_cap_ms;
  if (options.grace_ms) config.grace_ms = *options.grace_ms;
  if (options.attempts) config.attempts = *options.attempts;
  return config;
}

std::optional<WorkerConfig> make_worker(const core::KlRuntime& runtime) {
  if (!runtime.model) return std::nullopt;
  return WorkerConfig::make(runtime.model->name(), runtime.model->model(), runtime.model);
}

std::uint64_t attempt_timeout_ms(const WorkerCall& call, const WorkerConfig& config) {
  std::uint64_t timeout = config.timeout_ms;
  if (call.timeout_ms) {
    timeout = *call.timeout_ms;
  } else if (call.max_tokens) {
    timeout = (*call.max_tokens + 29) / 30 * 1000 + 30000;
  }
  return config.timeout_cap_ms ? std::min(timeout, *config.timeout_cap_ms) : timeout;
}

std::string strip_think_blocks(std::string_view text) {
  std::string rest = d2::THINK_BLOCK_RE->replace_all(text, "");
  if (d2::THINK_OPEN_RE->is_match(rest)) return {};
  return std::string(js::js_trim(rest));
}

std::string retry_notice(std::uint32_t next_attempt, std::uint32_t attempts, std::string_view intent_id,
                         const AiError& error, std::uint64_t delay_ms) {
  std::string message = js::utf16_slice(ai_error_text(error), 0, kNoticeMessageUnits);
  return fmt::format("d2 worker: retry {}/{} for {} after {} in {:.1f}s", next_attempt, attempts, intent_id, message,
                     static_cast<double>(delay_ms) / 1000.0);
}

asio::awaitable<WorkerResult> run_model_call(WorkerCall call, WorkerConfig config,
                                             std::shared_ptr<RuntimeHost> host) {
  // Once the stop has come no request is started, none is retried, and the one in
  // flight is cut off: the engine's tasks end within its stop bound, not a time-out.
  const std::optional<engine::WatchReceiver> stop = host->stop_signal();
  if (stop_came(stop)) co_return std::unexpected(stopped_call());
  std::vector<ModelMessage> messages{{ModelRole::system, std::move(call.system)},
                                     {ModelRole::user, std::move(call.user)}};
  const std::uint64_t timeout = attempt_timeout_ms(call, config);
  auto actor = run_on_host(*host, [](core::KlRuntime& runtime) { return runtime.dispatcher.actor_id(); });
  if (!actor) co_return std::unexpected(stop_came(stop) ? stopped_call() : AiError::other(actor.error()));
  AiError last_error = AiError::other("d2 worker: no attempt was made");
  for (std::uint32_t attempt = 1; attempt <= config.attempts; ++attempt) {
    if (stop_came(stop)) co_return std::unexpected(stopped_call());
    CallRecord record{CallDescription{call.max_tokens, timeout, config.model, messages, call.request, *actor},
                      config.client, host};
    auto attempting = run_attempt(std::move(record), config.deadline_sleeper, timeout + config.grace_ms, stop);
    CallResult result = co_await std::move(attempting);
    if (result) {
      std::string text = strip_think_blocks(result->content);
      co_return WorkerAnswer{std::move(*result), std::move(text)};
    }
    // A failure the stop brought about (a refused step, a cut exchange) is the stop's.
    if (stop_came(stop)) co_return std::unexpected(stopped_call());
    last_error = std::move(result.error());
    if (attempt >= config.attempts || !ai_error_kind(last_error)) co_return std::unexpected(std::move(last_error));
    std::uint64_t delay = backoff_delay(config.backoff_ms, attempt);
    write_progress_note(retry_notice(attempt + 1, config.attempts, call.request.intent_id, last_error, delay));
    auto backing_off = sleep_or_stop(config.sleeper, delay, stop);
    if (co_await std::move(backing_off)) co_return std::unexpected(stopped_call());
  }
  co_return std::unexpected(std::move(last_error));
}

asio::awaitable<WorkerResult> run_model_call_read(WorkerCall call, WorkerConfig config, std::mutex& mutex,
                                                  core::KlRuntime& runtime, std::shared_ptr<void> keep_alive) {
  co_return co_await run_model_call(std::move(call), std::move(config),
                                    locked_runtime_host(mutex, runtime, std::move(keep_alive)));
}

asio::awaitable<WorkerResult> run_model_call_judge(WorkerCall call, WorkerConfig config,
                                                   std::shared_ptr<RuntimeHost> host) {
  co_return co_await run_model_call(std::move(call), std::move(config), std::move(host));
}

asio::awaitable<WorkerResult> run_model_call_kl(WorkerCall call, WorkerConfig config,
                                                std::shared_ptr<RuntimeHost> host) {
  co_return co_await run_model_call(std::move(call), std::move(config), std::move(host));
}

asio::awaitable<WorkerResult> run_model_call_articles(WorkerCall call, WorkerConfig config,
                                                      std::shared_ptr<RuntimeHost> host) {
  co_return co_await run_model_call(std::move(call), std::move(config), std::move(host));
}

}  // namespace ovik_kl::ai
