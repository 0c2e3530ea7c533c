/*
 * Opens an account's knowledge layer in the background and lets other tasks wait for it.
 * open_engine finds the state, kl_start_open clears the slot, raises the generation and spawns
 * kl_open_task, which runs kl_open's retry loop; each attempt goes through attempt_open. The slot,
 * the account folder and the generation are shared through KlState. The switch lock keeps a switch
 * and an attempt apart, and the generation lets an open that was overtaken notice it and leave the
 * slot alone.
 */
#include "app/src/kl/kl_open.hpp"

#include <functional>
#include <utility>

#include <boost/asio/co_spawn.hpp>

#include "app/src/kl/ai_key.hpp"
#include "app/src/kl/kl_folder.hpp"
#include "app/src/kl/kl_open_body.hpp"
#include "kl/core/trace.hpp"

namespace zelto::kl {
namespace {

namespace asio = boost::asio;
namespace engine = ovik_kl::engine;

const std::shared_ptr<spdlog::logger>& kl_log() {
  static const auto logger = ovik_kl::tracing_logger(kKlLogTarget);
  return logger;
}

constexpr std::int64_t kWaitReportEveryMs = 60000;
constexpr std::int64_t kWaitFastPollUntilMs = 10000;

// The view points into the caller's string, which must outlive its use.
std::optional<std::string_view> name_view(const std::optional<std::string>& credential) {
  if (!credential) return std::nullopt;
  return std::string_view(*credential);
}

// Runs `work` on the pool and answers the description of a task that did not complete,
// or none when it did. `work` is a named function object of the caller: a closure
// built inside the awaiting expression of a coroutine call is destroyed twice by GCC 12.
asio::awaitable<std::optional<std::string>> run_blocking(engine::BlockingPool& pool,
                                                         std::move_only_function<void()>& work) {
  // An exception from the pool becomes a text here, so callers handle an unfinished task as a
  // value. The callers' closures write their results into locals by reference, and a returned text
  // means that result may be unset.
  try {
    co_await pool.run(std::move(work));
  } catch (const std::exception& fault) {
    co_return std::string(fault.what());
  } catch (...) {
    co_return std::string("the task ended without a value");
  }
  co_return std::nullopt;
}

// One attempt under the switch lock: success, or the attempt's error.
asio::awaitable<std::expected<void, KlAttemptError>> attempt_open(KlState& state, std::uint64_t generation,
                                                                   std::shared_ptr<ovik_kl::ai::ModelClient> model) {
  const KlSeams& seams = state.seams();
  // kl_start_open raises the generation under the same lock, so once this test passes it cannot
  // begin a switch until the attempt is over.
  if (state.generation() != generation) co_return std::unexpected(KlAttemptError{std::string(kKlAccountChangedText), false});
  if (auto open = kl_engine(state)) {
    // Only the model changes: keyless and with a model switch without a re-open.
    (*open)->set_model(std::move(model));
    co_return std::expected<void, KlAttemptError>();
  }
  auto folder = kl_account_folder(state);
  if (!folder) co_return std::unexpected(KlAttemptError{std::move(folder.error()), false});
  if (!*folder) co_return std::unexpected(KlAttemptError{std::string(kKlNobodySignedInMessage), false});

  std::optional<std::expected<std::shared_ptr<engine::Engine>, KlAttemptError>> body;
  // The request is filled here, before the pool runs the closure. It is moved out when the closure
  // runs, so the closure is good for one run.
  std::move_only_function<void()> open_body = [&body, request = KlOpenRequest{**folder, seams.context, std::move(model),
                                                                              KlLayerOptions{seams.executor,
                                                                                             seams.file_ops}}]() mutable {
    body.emplace(kl_open_body(std::move(request)));
  };
  if (auto not_finished = co_await run_blocking(*seams.blocking, open_body)) {
    co_return std::unexpected(KlAttemptError{
        "Zelto could not open your knowledge layer: the open did not finish (" + *not_finished + ").", false});
  }
  // The body's error passes through with its own retry flag. The errors built in this function all
  // carry false, so a retry can come just from the open itself.
  if (!*body) co_return std::unexpected(std::move(body->error()));
  if (auto installed = kl_replace_slot(state, KlSlot::open(std::move(**body))); !installed) {
    co_return std::unexpected(KlAttemptError{std::move(installed.error()), false});
  }
  co_return std::expected<void, KlAttemptError>();
}

}  // namespace

// Tries until the open succeeds, the account changes or no retry is left. Taking `state` by value
// keeps it alive across the suspensions, and with it the `seams` reference.
asio::awaitable<std::expected<void, std::string>> kl_open(std::shared_ptr<KlState> state, std::uint64_t generation,
                                                          std::optional<std::string> credential) {
  const KlSeams& seams = state->seams();
  std::uint32_t attempt = 0;
  // Taken once, so the retry rule sees the time since the first attempt, including key reads and
  // earlier waits.
  const std::int64_t start = seams.clock->now_ms();
  for (;;) {
    // The key is read again at every attempt, so a key stored during the retries is used
    // by the next one; the model is built outside the switch lock.
    std::optional<std::expected<std::shared_ptr<ovik_kl::ai::ModelClient>, std::string>> model;
    std::move_only_function<void()> build = [&model, &state, &credential] {
      model.emplace(kl_model_for_open(*state->seams().secrets, name_view(credential), state->relay_settings()));
    };
    if (auto not_finished = co_await run_blocking(*seams.blocking, build)) {
      model.emplace(std::unexpected("the AI key read did not finish: " + *not_finished));
    }

    std::expected<void, KlAttemptError> outcome;
    if (!*model) {
      outcome = std::unexpected(KlAttemptError{keyring_error_text(model->error()), false});
    } else {
      // Held for the attempt alone. Were it kept through the retry delay below, an account switch
      // would have to wait that long too.
      auto guard = co_await state->switch_lock().lock();
      outcome = co_await attempt_open(*state, generation, std::move(**model));
      guard.release();
    }
    if (outcome) co_return std::expected<void, std::string>();
    KlAttemptError failure = std::move(outcome.error());

    // The account changed or closed: the next open owns the slot.
    auto folder = kl_account_folder(*state);
    // A folder that could not be read does not count as a closed account; that failure goes on to
    // be logged and held in the slot.
    if (state->generation() != generation || (folder && !*folder)) co_return std::unexpected(std::move(failure.text));

    if (failure.retry) {
      // The rule gets the number of retries already made: 0 after the first failure, which is then
      // logged as try 1. The logged seconds are rounded down, so 1500 ms shows as 1 s.
      if (auto delay = engine::retry_delay(kKlOpenRetry, attempt, seams.clock->now_ms(), start, seams.jitter())) {
        ++attempt;
        kl_log()->warn("knowledge layer: {} — try {} again in {} s", failure.text, attempt, delay->count() / 1000);
        co_await seams.clock->sleep(*delay);
        continue;
      }
    }
    kl_log()->warn("knowledge layer: {}", failure.text);
    kl_log()->error("knowledge layer: the open failed");
    // Reached when the error is not retryable or the retry rule gives no further delay. The reason
    // replaces the slot's content, so the slot no longer says that an open is under way.
    if (auto held = kl_replace_slot(*state, KlSlot::failed(failure.text)); !held) {
      kl_log()->error("knowledge layer: the reason could not be held: {}", held.error());
    }
    co_return std::unexpected(std::move(failure.text));
  }
}

asio::awaitable<void> kl_open_task(KlApp app, std::shared_ptr<KlState> state, std::uint64_t generation,
                                   std::optional<std::string> credential) {
  // This read serves the log line alone; kl_open reads the key again for the model. If the read
  // fails, kl_open is still called and makes its own attempt at it.
  std::optional<std::expected<std::optional<std::string>, std::string>> key;
  std::move_only_function<void()> read = [&key, &state, &credential] {
    key.emplace(read_ai_key(*state->seams().secrets, name_view(credential)));
  };
  if (auto not_finished = co_await run_blocking(*state->seams().blocking, read)) {
    key.emplace(std::unexpected("the AI key read did not finish: " + *not_finished));
  }
  std::string_view mode = "keyless";
  if (!*key) {
    kl_log()->warn("knowledge layer: could not read the 'ai' credential ({}); the open stops here", key->error());
  } else if (**key) {
    mode = "with a model";
  }

  auto opened = co_await kl_open(state, generation, std::move(credential));
  if (!opened) co_return;
  kl_log()->info("knowledge layer: open ({})", mode);

  auto engine = kl_engine(*state);
  // Another switch may have come since the open succeeded. The engine in the slot could then
  // belong to that switch, and its own task starts the bridge for it.
  if (state->generation() != generation) co_return;
  if (!engine) {
    // A stop or close that came right after the open has taken the engine out of the
    // slot again: nothing is left to watch, and nothing went wrong.
    kl_log()->debug("knowledge layer: no handle to watch for changes ({})", kl_unavailable_text(engine.error()));
    co_return;
  }
  if (app.start_append_bridge) app.start_append_bridge(app, (*engine)->subscribe());
}

void spawn_kl_open_task(const KlApp& app, std::shared_ptr<KlState> state, std::uint64_t generation,
                        std::optional<std::string> credential) {
  // Copied out first, because the call below moves `state` away and the order in which arguments
  // are evaluated is not fixed.
  auto executor = state->seams().executor;
  asio::co_spawn(executor, kl_open_task(app, std::move(state), generation, std::move(credential)),
                 [](std::exception_ptr fault) {
                   // Nobody awaits the spawned task, so an exception that leaves it is logged here
                   // or it would go unnoticed.
                   if (fault) kl_log()->error("knowledge layer: {}", engine::fault_message(fault));
                 });
}

// Returns once the open is spawned, not once it is done; wait_for_knowledge_layer covers the rest.
// `app` and `account_folder` are references and must live until this has been awaited, while the
// spawned task gets its own copy of `app`.
asio::awaitable<std::expected<void, std::string>> kl_start_open(const KlApp& app, std::shared_ptr<KlState> state,
                                                                const std::filesystem::path& account_folder) {
  const std::filesystem::path folder = kl_dir_for_account(account_folder);
  kl_log()->info("knowledge layer: state dir {}", folder.string());
  auto guard = co_await state->switch_lock().lock();
  // The slot gives up its engine here, so new callers stop getting it before it is stopped.
  auto kept = kl_set_slot(*state, KlSlot::opening());
  if (!kept) co_return std::unexpected(std::move(kept.error()));
  if (auto set = state->set_account_folder(folder); !set) co_return std::unexpected(std::move(set.error()));
  // From here on, attempts of an earlier open fail their generation test.
  const std::uint64_t generation = state->raise_generation();
  if (*kept) {
    // Stopped while the lock is held: the new open's attempt waits at that lock, so it cannot
    // start on a ledger before the old engine's stop has returned.
    co_await (*kept)->stop(state->seams().stop_grace, state->seams().blocking.get());
    kept->reset();
  }
  guard.release();
  spawn_kl_open_task(app, std::move(state), generation, std::string(kAiCredentialName));
  co_return std::expected<void, std::string>();
}

asio::awaitable<std::expected<void, std::string>> open_engine(const KlApp& app,
                                                              const std::filesystem::path& account_folder) {
  auto state = kl_state_handle(app);
  if (!state) co_return std::unexpected(std::move(state.error()));
  co_return co_await kl_start_open(app, std::move(*state), account_folder);
}

asio::awaitable<std::expected<void, std::string>> wait_for_knowledge_layer(const KlApp& app) {
  auto held = kl_state_handle(app);
  if (!held) co_return std::unexpected(std::move(held.error()));
  const std::shared_ptr<const runner::Clock> clock = (*held)->seams().clock;
  const std::int64_t start = clock->now_ms();
  std::int64_t next_report = kWaitReportEveryMs;
  for (;;) {
    // Looked up anew in each round, so the wait ends with an error if the state can no longer be
    // reached.
    auto state = kl_state_handle(app);
    if (!state) co_return std::unexpected(std::move(state.error()));
    auto engine = kl_engine(**state);
    if (engine) co_return std::expected<void, std::string>();
    // A text is a final answer and ends the wait. Other unavailable states are polled again, with
    // no upper limit on the time.
    if (const auto* text = std::get_if<KlUnavailable::Text>(&engine.error().state)) {
      co_return std::unexpected(text->text);
    }
    const std::int64_t elapsed = clock->now_ms() - start;
    if (elapsed >= next_report) {
      kl_log()->info("sources: still waiting for the knowledge layer ({} s)", elapsed / 1000);
      // The mark moves by a fixed step, not from the current time: a report made at 60.5 s is
      // still followed by one due at 120 s.
      next_report += kWaitReportEveryMs;
    }
    // Polls five times a second for the first 10 s, then once a second.
    co_await clock->sleep(elapsed < kWaitFastPollUntilMs ? std::chrono::milliseconds(200) : std::chrono::seconds(1));
  }
}

}  // namespace zelto::kl
