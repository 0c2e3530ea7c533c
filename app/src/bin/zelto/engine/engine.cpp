/*
 * Opens the knowledge layer once per run, keeps the result in the command context's slot, and lets
 * commands wait for the engine, for its follow-up work and for its stop. Opening and health reads
 * block, so they go through run_blocking_job to the runtime's pool while the command's coroutine
 * awaits an answer in a shared holder. The await functions lead to cli_open_engine, which runs the
 * context's open job; make_open_engine_job binds that job to open_engine_task. The slot is guarded
 * by slot_mutex and filled only after a successful open, while engine_open_lock keeps concurrent
 * first asks from opening twice. await_engine_idle and stop_engine only peek at the slot, so they
 * never cause an open.
 */
#include "app/src/bin/zelto/engine/engine.hpp"

#include <fmt/format.h>

#include <exception>
#include <mutex>
#include <shared_mutex>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "app/src/kl/kl_env.hpp"
#include "app/src/kl/kl_folder.hpp"
#include "app/src/kl/open_layer.hpp"
#include "connectors/runner/in_process_host.hpp"
#include "connectors/runner/knowledge_host.hpp"
#include "connectors/runner/platform/clock.hpp"
#include "kl/core/boot.hpp"
#include "kl/d2/served/surface.hpp"

namespace zelto::cli {

namespace kl_engine = ovik_kl::engine;
namespace fsl = ovik_kl::core::fsl;
using boost::asio::experimental::awaitable_operators::operator||;

namespace {

constexpr std::string_view kEngineOpenFailed = "the knowledge layer did not open: ";

// For progress notes only. Lines that must appear even under quiet, such as the deadline line in
// wait_follow_up_idle, go straight to output.err.
void engine_note(Output& output, bool quiet, std::string_view line) {
  if (quiet) return;
  output.err(fmt::format("{}\n", line));
}

// The getter captures an engine that is already open, so it has no failure path, and the host
// shares ownership of the engine for as long as it holds the getter.
std::shared_ptr<runner::InProcessHost> engine_host_over(std::shared_ptr<kl_engine::Engine> opened,
                                                 std::shared_ptr<kl_engine::BlockingPool> pool) {
  runner::EngineGetter getter = [opened]() -> std::expected<std::shared_ptr<kl_engine::Engine>, runner::HostError> {
    return opened;
  };
  return std::make_shared<runner::InProcessHost>(std::move(getter), std::move(pool));
}

boost::asio::awaitable<std::expected<runner::HostHealth, std::string>> follow_up_health(
    CommandContext& context, std::shared_ptr<runner::KnowledgeHost> host) {
  // Shared between this coroutine and the job: if the wait is cancelled, the job may still finish
  // later and needs a live place to write.
  auto answer = std::make_shared<std::optional<std::expected<runner::HostHealth, std::string>>>();
  // The host's health takes the engine lock, so it is asked on the pool, inside a
  // runtime of its own, never on a worker thread.
  std::move_only_function<void()> job = [host = std::move(host), answer] {
    answer->emplace(kl_engine::run_private_runtime("the follow-up wait's health", host->health()));
  };
  auto ran = co_await run_blocking_job(context.runtime.blocking_pool(), std::move(job));
  // Two layers of failure meet here: `ran` reports a job that threw, while the health's own error
  // sits inside `answer` and is passed on by the last return.
  if (!ran) co_return std::unexpected(std::move(ran.error()));
  if (!answer->has_value()) co_return std::unexpected(std::string("no answer"));
  co_return std::move(**answer);
}

}  // namespace

// ---------------------------------------------------------------------------------------
// The open job.

std::expected<std::shared_ptr<kl_engine::Engine>, std::string> open_knowledge_layer_read_only(
    const std::filesystem::path& folder, const std::shared_ptr<fsl::FileOps>& file_ops) {
  // No empty start (a missing ledger fails), no model, no follow-up state or hook; the
  // d2 surface is attached in memory only, so the served reads answer.
  ovik_kl::core::BootOptions options;
  options.attach_surface = ovik_kl::d2::surface_attach();
  options.file_ops = file_ops;
  auto runtime = ovik_kl::core::boot(folder.string(), options, true);
  if (!runtime) return std::unexpected(runtime.error().display());
  std::string lock_path = (folder / kl::kLedgerLockFileName).string();
  return kl_engine::Engine::create(std::move(*runtime), std::nullopt, std::move(lock_path), nullptr);
}

std::expected<EngineOpen, std::string> open_engine_task(const OpenRequest& request, Output& output,
                                                        const OpenSeams& seams) {
  // Runs before the lock is tried, so the folder is also seeded when the open ends up read-only.
  if (auto seeded = kl::seed_kl_fixture(request.folder, seams.file_ops); !seeded) {
    return std::unexpected(std::move(seeded.error()));
  }

  kl::KlLayerOptions options;
  options.tasks = seams.tasks;
  options.file_ops = seams.file_ops;
  auto locked = kl::open_knowledge_layer(request.folder, nullptr, options);

  if (!locked) {
    // Only the Locked alternative leads to the read-only fallback; for another failure get_if
    // gives null and the open ends with that failure's text.
    const auto* held = std::get_if<kl::KlLayerOpenFailure::Locked>(&locked.error().failure);
    if (held == nullptr) return std::unexpected(fmt::format("{}{}", kEngineOpenFailed, locked.error().display()));
    auto reader = open_knowledge_layer_read_only(request.folder, seams.file_ops);
    if (!reader) return std::unexpected(fmt::format("{}{}", kEngineOpenFailed, reader.error()));
    // The holder may be unknown. With holder 4312 the note reads "open (pid 4312); reads answer
    // here"; without one the text is empty and the sentence closes up, because the leading space
    // belongs to the pid part.
    const std::string pid = held->holder ? fmt::format(" (pid {})", *held->holder) : std::string();
    engine_note(output, request.quiet,
         fmt::format("knowledge layer: the app has this ledger open{}; reads answer here, writes go through the app",
                     pid));
    std::shared_ptr<kl_engine::Engine> opened = std::move(*reader);
    auto host = engine_host_over(opened, seams.pool);
    // The read-only mark makes await_engine_for_work and await_engine_idle skip the follow-up
    // wait. No watch is handed over, since no model client is attached on this path.
    return EngineOpen{std::move(opened), std::move(host), true};
  }

  std::shared_ptr<kl_engine::Engine> opened = std::move(*locked);
  std::optional<ResolvedModel> model;
  // An empty std::function would throw when called, so seams without a resolver simply give a
  // keyless engine.
  if (seams.resolve_key) model = seams.resolve_key(request.keyless, request.production, output);
  // A resolved model without a client counts as no model. After this line a filled `model` implies
  // a usable client, which the watch and the "live" text below rely on.
  if (model && !model->client) model.reset();
  if (!model && !request.keyless) engine_note(output, request.quiet, kKeylessNote);
  std::shared_ptr<ModelCallWatch> watch;
  if (model) {
    // The notice closure outlives this call inside the watch. It therefore copies `quiet` out of
    // the request, but holds `output` by reference, so `output` must live at least as long as the
    // watch.
    watch = std::make_shared<ModelCallWatch>(model->client, seams.model_calls,
                                             [&output, quiet = request.quiet](std::string_view line) {
                                               engine_note(output, quiet, line);
                                             });
  }
  // Also called without a model, where the watch is null. It comes before the backlog question
  // below, which can queue owed work, so that the client is already in place.
  opened->set_model(watch);
  engine_note(output, request.quiet,
       fmt::format("knowledge layer: open at {} ({})", request.folder.string(),
                   model ? "live, " + model->description : std::string("keyless")));
  // For a command that waits for the follow-up, asking queues the owed work on the door,
  // so the notes are built even when dropped.
  const auto backlog_run = request.waits_for_follow_up ? kl::KlBacklogRun::resumed : kl::KlBacklogRun::left_to_readers;
  for (const std::string& backlog : kl::kl_backlog_notes(*opened, backlog_run)) {
    engine_note(output, request.quiet, fmt::format("knowledge layer: {}", backlog));
  }
  auto host = engine_host_over(opened, seams.pool);
  return EngineOpen{std::move(opened), std::move(host), false, std::move(watch)};
}

// Collects the seams once and returns a job that can be called again after a failed open, since
// each call only reads them. The pool pointer is made by aliasing an empty shared_ptr: it points
// at the runtime's pool but owns nothing, so dropping the last copy does not delete the pool.
OpenEngineJob make_open_engine_job(Output& output, ToolRuntime& runtime, AiKeyResolver resolve_key) {
  OpenSeams seams;
  seams.resolve_key = std::move(resolve_key);
  // The environment is read here, when the job is made, so a retried open uses the same settings.
  seams.model_calls = model_call_watch_settings([](const char* name) { return kl::kl_env_text(name); });
  seams.tasks = runtime.executor();
  // The runtime owns its pool and outlives every command of the run.
  seams.pool = std::shared_ptr<kl_engine::BlockingPool>(std::shared_ptr<kl_engine::BlockingPool>(), &runtime.blocking_pool());
  return [&output, seams = std::move(seams)](const OpenRequest& request) {
    return open_engine_task(request, output, seams);
  };
}

// ---------------------------------------------------------------------------------------
// Blocking jobs.

namespace {

// Only the awaiting task's own cancellation throws out of the await; the job's failure
// comes back as its text.
boost::asio::awaitable<std::expected<void, std::string>> blocking_job_end(
    boost::asio::awaitable<void> ran, std::shared_ptr<std::optional<std::string>> failure) {
  // The failure text may be read only after this await: by then the job has ended and no longer
  // writes to it.
  co_await std::move(ran);
  if (*failure) co_return std::unexpected(std::move(**failure));
  co_return std::expected<void, std::string>{};
}

}  // namespace

// Not a coroutine itself: `work` is moved into the job during the call, before anything is
// awaited, so a closure built in the caller's co_await expression is not left behind as a
// temporary.
boost::asio::awaitable<std::expected<void, std::string>> run_blocking_job(kl_engine::BlockingPool& pool,
                                                                          std::move_only_function<void()> work) {
  auto failure = std::make_shared<std::optional<std::string>>();
  std::move_only_function<void()> job = [work = std::move(work), failure]() mutable {
    // Stands outside the try block, so a job on the wrong kind of thread is raised as a fatal
    // fault and not turned into an ordinary failure text.
    if (kl_engine::on_async_thread()) {
      kl_engine::fatal_fault("a blocking job of the tool ran on a thread that drives asynchronous tasks");
    }
    try {
      work();
    } catch (...) {
      // The fallback text matters: blocking_job_end tells failure from success by whether the
      // optional is filled, so a fault without a message must still fill it.
      failure->emplace(
          kl_engine::fault_payload_text(std::current_exception()).value_or("the job ended on a fault without a message"));
    }
  };
  // Abandoned when the awaiting task is cancelled: the job owns what it uses.
  return blocking_job_end(pool.run(std::move(job), kl_engine::OnCancel::abandon_work), std::move(failure));
}

// ---------------------------------------------------------------------------------------
// The engine slot.

std::optional<EngineOpen> engine_slot_peek(const CommandContext& context) {
  // A shared lock lets several readers look at once. The result is a copy, so the caller keeps its
  // own share of the engine and host after the lock is released.
  std::shared_lock lock(context.slot_mutex);
  return context.slot;
}

boost::asio::awaitable<std::expected<EngineOpen, std::string>> cli_open_engine(CommandContext& context) {
  if (auto open = engine_slot_peek(context)) co_return std::move(*open);
  auto hold = co_await context.engine_open_lock.lock();
  // Second look, now under the open lock. If tasks A and B both find the slot empty, A opens while
  // B waits at the lock; B then finds A's result here instead of opening again.
  if (auto open = engine_slot_peek(context)) co_return std::move(*open);

  auto answer = std::make_shared<std::optional<std::expected<EngineOpen, std::string>>>();
  // The open job and the request are copied into the closure, so a job left running after a
  // cancelled wait does not read the context.
  std::move_only_function<void()> job = [open_job = context.open_job,
                                         request = OpenRequest{context.ledger_dir, context.quiet, context.keyless,
                                                               context.production, context.waits_for_follow_up},
                                         answer] { answer->emplace(open_job(request)); };
  auto ran = co_await run_blocking_job(context.runtime.blocking_pool(), std::move(job));
  if (!ran) co_return std::unexpected("the knowledge layer open task failed: " + ran.error());
  if (!answer->has_value()) co_return std::unexpected(std::string("the knowledge layer open task failed: no answer"));
  if (!**answer) co_return std::unexpected(std::move((**answer).error()));
  {
    // Held for the assignment alone. No co_await may come inside this block: the coroutine could
    // resume on another thread, and a mutex must be unlocked by the thread that locked it.
    std::unique_lock lock(context.slot_mutex);
    // Copied, not moved, because the same answer is still returned to the caller below.
    context.slot = (**answer).value();
  }
  co_return std::move(**answer).value();
}

boost::asio::awaitable<std::expected<EngineHost, std::string>> await_engine(CommandContext& context) {
  auto open = co_await cli_open_engine(context);
  if (!open) co_return std::unexpected(std::move(open.error()));
  co_return EngineHost{std::move(open->host), open->read_only};
}

boost::asio::awaitable<std::expected<std::shared_ptr<kl_engine::Engine>, std::string>> await_engine_read(
    CommandContext& context) {
  auto host = co_await await_engine(context);
  if (!host) co_return std::unexpected(std::move(host.error()));
  co_return host->host->get_engine();
}

boost::asio::awaitable<std::expected<void, std::string>> await_engine_for_work(CommandContext& context) {
  auto open = co_await cli_open_engine(context);
  if (!open) co_return std::unexpected(std::move(open.error()));
  // The null clock selects the system clock; passing the engine lets the wait hurry owed work and
  // wake early.
  if (!open->read_only) co_await wait_follow_up_idle(context, open->host, nullptr, open->engine);
  co_return std::expected<void, std::string>{};
}

boost::asio::awaitable<void> await_engine_idle(CommandContext& context) {
  auto open = engine_slot_peek(context);
  if (!open || open->read_only) co_return;
  co_await wait_follow_up_idle(context, open->host, nullptr, open->engine);
}

boost::asio::awaitable<void> wait_follow_up_idle(CommandContext& context, std::shared_ptr<runner::KnowledgeHost> host,
                                                 std::shared_ptr<const runner::Clock> clock,
                                                 std::shared_ptr<kl_engine::Engine> engine) {
  if (!clock) clock = runner::system_clock();
  // Fixed once, so changes of phase do not extend the wait. The limit is converted before count():
  // 12 minutes become 720000 ms, so a start at 5000 gives a deadline of 725000.
  const std::int64_t deadline = clock->now_ms() + std::chrono::milliseconds(kFollowUpWaitLimit).count();
  // Empty at first, so the first phase always differs from it and is noted once.
  std::optional<std::string> shown;
  for (;;) {
    // Read before the health: a pass that settles after this look ends the sleep below.
    const std::optional<std::uint64_t> settled = engine ? engine->hurry_follow_up() : std::nullopt;
    auto health = co_await follow_up_health(context, host);
    if (!health) {
      context.output.err("knowledge layer: unreadable while waiting for its follow-up\n");
      co_return;
    }
    const std::string& phase = health->phase;
    if (phase != shown) {
      engine_note(context.output, context.quiet, fmt::format("follow-up: {}", phase));
      shown = phase;
    }
    // Tested after the note and before the deadline: "follow-up: idle" is still printed, and work
    // that turns idle on the last look ends without the time-out line.
    if (phase == "idle") co_return;
    if (clock->now_ms() >= deadline) {
      context.output.err(fmt::format("knowledge layer: follow-up still {} after {} minutes; stopping\n", phase,
                                     kFollowUpWaitLimit.count()));
      co_return;
    }
    // Without an engine, or when it gives no count, there is nothing to race against, so the loop
    // falls back to a plain one-second poll.
    if (!settled) {
      co_await clock->sleep(std::chrono::seconds(1));
      continue;
    }
    // Named locals: GCC 12 destroys temporaries of a co_await expression twice.
    auto sleeping = clock->sleep(std::chrono::seconds(1));
    auto settling = engine->follow_up_settled_past(*settled);
    // Ends when either side completes and cancels the other. If the count was 7 at the look above
    // and a pass settled during the health read, the wait for "past 7" is already met and the next
    // look follows without the full second.
    auto either = std::move(sleeping) || std::move(settling);
    co_await std::move(either);
  }
}

// ---------------------------------------------------------------------------------------
// One engine operation and the end of the run.

ovik_kl::ai::AgentOptions cli_agent_options() { return ovik_kl::ai::AgentOptions{std::string(kCliAgentName), true}; }

boost::asio::awaitable<void> stop_engine(CommandContext& context, std::chrono::milliseconds grace) {
  // The peeked copy keeps the engine alive in this coroutine's frame until the stop has finished.
  // The slot itself is left filled.
  auto open = engine_slot_peek(context);
  if (!open) co_return;
  // Engine::stop is the whole sequence: the stop flag and the closed write gate, the
  // bounded join with the overrunning tasks cancelled and every fault recorded, then the
  // released lock under the engine lock, on a thread beside the pool.
  co_await open->engine->stop(grace, &context.runtime.blocking_pool());
}

}  // namespace zelto::cli
