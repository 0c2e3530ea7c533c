#pragma once
// The knowledge layer inside the tool's process: the open job (writable under the ledger
// lock, read-only while another process holds it), the open once per run into the
// context's slot, the waits a command passes before and after its engine work, one
// engine operation as one blocking job, and the stop that gives the ledger lock back.
//
// Every engine operation and the open run on the runtime's blocking pool, the release on
// a thread beside it, never on a worker thread; the command's task awaits them one at a
// time. A command that
// is abandoned (an interrupt) drops its wait at once; a job already running finishes on
// its pool thread and its answer is discarded.

#include <chrono>
#include <concepts>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "app/src/bin/zelto/engine/model_call_watch.hpp"
#include "app/src/bin/zelto/runtime/command_context.hpp"
#include "kl/core/fsl/file_ops.hpp"
#include "kl/engine/conflict_agent_loop.hpp"
#include "kl/engine/engine.hpp"
#include "kl/runtime/errors.hpp"
#include "kl/runtime/runtime.hpp"
#include "kl/runtime/task_set.hpp"

namespace zelto::runner {
class Clock;
class KnowledgeHost;
}  // namespace zelto::runner

namespace zelto::cli {

// ---------------------------------------------------------------------------------------
// The open job.

/// The sentence printed when no AI key was found and `--keyless` was not given.
inline constexpr std::string_view kKeylessNote =
    "knowledge layer: no AI key (keychain `ai` credential, AI_API_KEY, or an AI_HOST on this computer); ingest, "
    "refine, recognize, agent, rewrite, build and sync refuse while the engine is keyless";

/// What the open job reaches beyond its request.
struct OpenSeams {
  /// Chooses the model client of a writable open (`resolve_ai_key` in the run; tests
  /// hand in their own). Never called for a read-only open.
  AiKeyResolver resolve_key;
  /// Where the engine's background follow-up task runs: the tool's worker threads. The
  /// open job itself runs on the blocking pool, which drives no runtime.
  boost::asio::any_io_executor tasks;
  /// The pool the in-process host runs its ingest batches on.
  std::shared_ptr<ovik_kl::engine::BlockingPool> pool;
  /// Every file-system call of the seed and the locked open.
  std::shared_ptr<ovik_kl::core::fsl::FileOps> file_ops = ovik_kl::core::fsl::posix_file_ops();
  /// The watch put in front of the model client a writable open attaches.
  ModelCallWatchSettings model_calls{};
};

/// Blocking; runs on the blocking pool. Seeds the folder (its failure text as it is),
/// then opens it under the ledger lock, resolves the model client and attaches it, and
/// prints on `output`'s standard error, unless quiet: the keyless note (no key found and
/// not `--keyless`), "knowledge layer: open at <folder> (keyless|live, <source>)" and
/// each backlog note. When another process holds the lock it opens the ledger read-only
/// instead and prints "knowledge layer: the app has this ledger open[ (pid N)]; reads
/// answer here, writes go through the app". Any other failure: "the knowledge layer did
/// not open: <error>". Wraps the engine in an in-process host, and the model client in a
/// `ModelCallWatch` whose notice goes to `output`'s standard error (not under quiet).
std::expected<EngineOpen, std::string> open_engine_task(const OpenRequest& request, Output& output,
                                                        const OpenSeams& seams);

/// The run's open job: `open_engine_task` with the runtime's workers for the engine's
/// tasks, its blocking pool for the host, the real file system, `resolve_key` and the
/// model-call watch's settings from the environment.
/// `output` and `runtime` must outlive every call.
OpenEngineJob make_open_engine_job(Output& output, ToolRuntime& runtime, AiKeyResolver resolve_key);

/// Blocking. The read-only fallback: boots `folder`'s ledger read-only (a missing ledger
/// fails), with no model client, and builds an engine without a lock descriptor that
/// names `<folder>/log.jsonl.lock` in its read-only refusals. It never creates, opens,
/// reads or locks the lock file and starts no background task. The error is the boot's
/// display text.
std::expected<std::shared_ptr<ovik_kl::engine::Engine>, std::string> open_knowledge_layer_read_only(
    const std::filesystem::path& folder,
    const std::shared_ptr<ovik_kl::core::fsl::FileOps>& file_ops = ovik_kl::core::fsl::posix_file_ops());

// ---------------------------------------------------------------------------------------
// Blocking jobs.

/// Runs `work` once on `pool`, asserting there that the thread drives no runtime.
/// Answers nothing when it returned, or the job failure's text when it threw. When the
/// awaiting task is cancelled the await ends at once with operation_aborted and `work`
/// runs on unobserved: whatever it must keep alive, it owns.
boost::asio::awaitable<std::expected<void, std::string>> run_blocking_job(ovik_kl::engine::BlockingPool& pool,
                                                                          std::move_only_function<void()> work);

// ---------------------------------------------------------------------------------------
// The engine slot of the context.

/// The host half of an open: what `await_engine` gives.
struct EngineHost {
  std::shared_ptr<runner::InProcessHost> host;
  bool read_only = false;
};

/// The open result of this run: the slot's when it is filled; otherwise, under the
/// engine-open lock (so concurrent asks wait for a single open), `context.open_job` as
/// one blocking job, stored in the slot on success. A failed open is not stored, so the
/// next ask opens again. Failures: the open's own text, or "the knowledge layer open
/// task failed: <job failure>" when the job did not finish.
boost::asio::awaitable<std::expected<EngineOpen, std::string>> cli_open_engine(CommandContext& context);

/// `cli_open_engine`, then the host and the read-only flag.
boost::asio::awaitable<std::expected<EngineHost, std::string>> await_engine(CommandContext& context);

/// `await_engine`, then the host's engine (the read wait).
boost::asio::awaitable<std::expected<std::shared_ptr<ovik_kl::engine::Engine>, std::string>> await_engine_read(
    CommandContext& context);

/// Opens (its failure text is the answer); unless the open is read-only, waits until
/// the follow-up work is idle (the work wait).
boost::asio::awaitable<std::expected<void, std::string>> await_engine_for_work(CommandContext& context);

/// Never opens. When the slot holds a writable open, waits until the follow-up work is
/// idle; returns at once when nothing is open or the open is read-only (the idle wait).
boost::asio::awaitable<void> await_engine_idle(CommandContext& context);

/// The open result when the engine is open, else none; never opens.
std::optional<EngineOpen> engine_slot_peek(const CommandContext& context);

/// How long `wait_follow_up_idle` waits at most.
inline constexpr std::chrono::minutes kFollowUpWaitLimit{12};

/// Polls `host`'s health once a second (its call on the blocking pool) until the
/// follow-up phase is "idle", printing "follow-up: <phase>" on each change of phase
/// (not under quiet). An unreadable health prints "knowledge layer: unreadable while
/// waiting for its follow-up" and ends the wait; after 12 minutes "knowledge layer:
/// follow-up still <phase> after 12 minutes; stopping" ends it; both print even under
/// quiet. Never fails. `clock` gives the time and the sleep (the runtime's timer by
/// default). With the `engine` behind the host, the door is told at each look that
/// nothing more is on its way, so owed work starts without the door's idle wait, and a
/// pass that settles ends the second's sleep at once.
boost::asio::awaitable<void> wait_follow_up_idle(CommandContext& context, std::shared_ptr<runner::KnowledgeHost> host,
                                                 std::shared_ptr<const runner::Clock> clock = nullptr,
                                                 std::shared_ptr<ovik_kl::engine::Engine> engine = nullptr);

// ---------------------------------------------------------------------------------------
// One engine operation.

template <class T>
using EngineOperation = std::function<std::expected<T, ovik_kl::engine::EngineError>(ovik_kl::engine::Engine&)>;

/// The agent settings the tool's `agent` runs with: "llm-agent-1", the delegation on.
inline constexpr std::string_view kCliAgentName = "llm-agent-1";
ovik_kl::ai::AgentOptions cli_agent_options();

namespace detail {

template <class T>
boost::asio::awaitable<std::expected<T, std::string>> engine_call_body(CommandContext* context,
                                                                       std::shared_ptr<EngineOperation<T>> operation) {
  auto engine = co_await await_engine_read(*context);
  if (!engine) co_return std::unexpected(std::move(engine.error()));
  // Shared with the job: an abandoned call leaves the job writing into its own copy.
  auto answer = std::make_shared<std::optional<std::expected<T, ovik_kl::engine::EngineError>>>();
  std::move_only_function<void()> job = [engine = std::move(*engine), operation, answer]() mutable {
    answer->emplace((*operation)(*engine));
    engine.reset();
  };
  auto ran = co_await run_blocking_job(context->runtime.blocking_pool(), std::move(job));
  if (!ran) co_return std::unexpected("the knowledge layer call did not finish: " + ran.error());
  if (!answer->has_value()) co_return std::unexpected(std::string("the knowledge layer call did not finish: no answer"));
  if (!**answer) co_return std::unexpected("engine: " + (**answer).error().display());
  if constexpr (std::is_void_v<T>) {
    co_return std::expected<void, std::string>{};
  } else {
    co_return std::move(**answer).value();
  }
}

template <class>
inline constexpr bool is_std_function = false;
template <class Signature>
inline constexpr bool is_std_function<std::function<Signature>> = true;

}  // namespace detail

/// One engine operation as one blocking job: the read wait (its failure text as it
/// is), then `operation` with the engine on the blocking pool. An `EngineError` becomes
/// "engine: <its text>"; a job that threw or was cancelled, "the knowledge layer call
/// did not finish: <text>". Not a coroutine itself, so a closure built in the caller's
/// co_await expression is moved out of it at once.
template <class T>
boost::asio::awaitable<std::expected<T, std::string>> engine_call(CommandContext& context,
                                                                  EngineOperation<T> operation) {
  return detail::engine_call_body<T>(&context, std::make_shared<EngineOperation<T>>(std::move(operation)));
}

/// `engine_call` with the answer type taken from `operation`'s own: `operation(engine)`
/// answers `std::expected<T, EngineError>`.
template <class Operation>
  requires(std::invocable<Operation&, ovik_kl::engine::Engine&> &&
           !detail::is_std_function<std::remove_cvref_t<Operation>>)
auto engine_call(CommandContext& context, Operation operation) {
  using Answer = std::invoke_result_t<Operation&, ovik_kl::engine::Engine&>;
  using T = typename Answer::value_type;
  return engine_call<T>(context, EngineOperation<T>(std::move(operation)));
}

// ---------------------------------------------------------------------------------------
// The end of the run.

/// Stops the engine of the slot, if any was opened: the stop flag and the closed write
/// gate, the join of its background tasks within `grace` (the rest are cancelled and,
/// after a short grace, left behind; each fault is recorded as a job fault), then the
/// release of the ledger lock under the engine lock, on a thread beside the blocking
/// pool. A run that never opened the engine stops nothing. Never fails; a second call
/// finds nothing left to do.
boost::asio::awaitable<void> stop_engine(CommandContext& context,
                                         std::chrono::milliseconds grace = ovik_kl::engine::TaskSet::kJoinDeadline);

}  // namespace zelto::cli
