#pragma once
// The engine's long model passes (the refine cycle, the conflict agent), each run in one
// blocking call on a private single-thread runtime that lives for that call alone. The
// caller's thread is blocked for the whole pass and the pass's tasks run on it; the
// engine lock is taken only for each ledger step and for making the worker and taking
// the surface, never across a model call. The subsystem bodies (the cycle, the agent
// loop) are handed in, so the pass owns only the order of its checks and the way their
// failures become engine errors.
//
// Calling a pass from a thread that drives asynchronous tasks is a programming error:
// `call_blocking_runtime` (kl/runtime/runtime.hpp) stops the process with a message that
// names the operation.

#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "kl/ai/host.hpp"
#include "kl/ai/worker.hpp"
#include "kl/core/gate.hpp"
#include "kl/d2/conflicts/refine_cycle.hpp"
#include "kl/d2/served/surface.hpp"
#include "kl/engine/engine.hpp"
#include "kl/runtime/errors.hpp"
#include "kl/runtime/runtime.hpp"

namespace ovik_kl::engine {

/// What the subsystem algorithms answer when a ledger write failed: the gate's refusal
/// or the ledger's own error.
using PassLedgerError = core::GateError;

/// "FSL write rejected: <reason>" for a refusal, the ledger error's own text otherwise.
std::string pass_error_text(const PassLedgerError& error);

/// The refine cycle over edited articles: (worker, runtime host) → its summary.
template <class Summary>
using RefineCycle = std::function<boost::asio::awaitable<std::expected<Summary, PassLedgerError>>(
    ai::WorkerConfig, std::shared_ptr<ai::RuntimeHost>)>;

/// The conflict agent over open conflicts: (worker, surface, agent name, runtime host)
/// → its report.
template <class Report>
using ConflictAgentCall = std::function<boost::asio::awaitable<std::expected<Report, PassLedgerError>>(
    ai::WorkerConfig, std::shared_ptr<d2::D2Surface>, std::string, std::shared_ptr<ai::RuntimeHost>)>;

inline constexpr std::string_view kRefineOperation = "Engine::refine";
inline constexpr std::string_view kConflictAgentOperation = "Engine::run_conflict_agent";

/// The worker of the engine's attached client, made under the engine lock; `Keyless`
/// without one (`Stopped` once the engine stopped).
std::expected<ai::WorkerConfig, EngineError> make_pass_worker(Engine& engine);
/// The attached d2 surface, taken under the engine lock; `SurfaceDetached` without one.
std::expected<std::shared_ptr<d2::D2Surface>, EngineError> take_pass_surface(Engine& engine);
/// The actor the engine's own conflict agent acts under: the one grantee the engine
/// grants "resolve-conflict" in the owner's name without an owner act. A fixed part of
/// the engine's configuration, never taken from a peer, the page or an option.
inline constexpr std::string_view kConflictAgentActor = "llm-agent-1";

/// The owner's delegation of "resolve-conflict" to the engine's conflict agent,
/// dispatched as an act of the owner; the act's own error when it fails. Any grantee
/// other than `kConflictAgentActor` is refused as an invalid "agent.name" and nothing is
/// dispatched.
std::expected<void, EngineError> grant_conflict_resolution(Engine& engine, std::string_view agent);

/// The program's refine cycle: `d2::refine_cycle` with the re-projection prompt.
RefineCycle<d2::RefineCycleReport> program_refine_cycle();

/// A pass body's failure as the engine's error: once the engine has stopped, the stop
/// itself (the host refused the step that failed, and nothing was written after it).
EngineError pass_failure(const Engine& engine, const PassLedgerError& error);

template <class Summary>
boost::asio::awaitable<std::expected<Summary, EngineError>> refine_pass_body(std::shared_ptr<Engine> engine,
                                                                             RefineCycle<Summary> cycle) {
  auto worker = make_pass_worker(*engine);
  if (!worker) co_return std::unexpected(std::move(worker.error()));
  std::shared_ptr<ai::RuntimeHost> host = ai::engine_runtime_host(engine);
  // Made outside the co_await expression: GCC 12 may destroy a temporary argument of a
  // coroutine call inside one twice.
  auto cycling = cycle(std::move(*worker), std::move(host));
  std::expected<Summary, PassLedgerError> summary = co_await std::move(cycling);
  if (!summary) co_return std::unexpected(pass_failure(*engine, summary.error()));
  co_return std::move(*summary);
}

template <class Report>
boost::asio::awaitable<std::expected<Report, EngineError>> conflict_agent_pass_body(std::shared_ptr<Engine> engine,
                                                                                    std::string agent, bool grant,
                                                                                    ConflictAgentCall<Report> call) {
  auto worker = make_pass_worker(*engine);
  if (!worker) co_return std::unexpected(std::move(worker.error()));
  auto surface = take_pass_surface(*engine);
  if (!surface) co_return std::unexpected(std::move(surface.error()));
  if (grant) {
    // The grant lands before the agent decides anything, so its first resolution is
    // already authorised.
    auto granted = grant_conflict_resolution(*engine, agent);
    if (!granted) co_return std::unexpected(std::move(granted.error()));
  }
  std::shared_ptr<ai::RuntimeHost> host = ai::engine_runtime_host(engine);
  auto calling = call(std::move(*worker), std::move(*surface), std::move(agent), std::move(host));
  std::expected<Report, PassLedgerError> report = co_await std::move(calling);
  if (!report) co_return std::unexpected(pass_failure(*engine, report.error()));
  // The loop ends quietly when the host refuses a step; a pass cut short by the stop
  // answers the stop, not a report of what it left undecided.
  if (engine->stopped()) co_return std::unexpected(EngineError{EngineError::Stopped{}});
  co_return std::move(*report);
}

/// Blocks the calling thread on the refine pass until it has finished.
template <class Summary>
std::expected<Summary, EngineError> run_refine_pass(PrivateRuntime& runtime, std::shared_ptr<Engine> engine,
                                                    RefineCycle<Summary> cycle) {
  return runtime.block_on(refine_pass_body<Summary>(std::move(engine), std::move(cycle)));
}

/// Blocks the calling thread on the conflict-agent pass until it has finished.
template <class Report>
std::expected<Report, EngineError> run_conflict_agent_pass(PrivateRuntime& runtime, std::shared_ptr<Engine> engine,
                                                           std::string agent, bool grant,
                                                           ConflictAgentCall<Report> call) {
  return runtime.block_on(
      conflict_agent_pass_body<Report>(std::move(engine), std::move(agent), grant, std::move(call)));
}

/// The whole engine operation: the engine's model guard first (read-only, stopped,
/// keyless; no runtime is built when it refuses), then the pass on a private runtime
/// that is dropped before the answer returns.
template <class Summary>
std::expected<Summary, EngineError> engine_refine(std::shared_ptr<Engine> engine, RefineCycle<Summary> cycle) {
  if (auto guard = engine->check_model_call(); !guard) return std::unexpected(std::move(guard.error()));
  PrivateRuntime runtime = call_blocking_runtime(kRefineOperation);
  return run_refine_pass<Summary>(runtime, std::move(engine), std::move(cycle));
}

template <class Report>
std::expected<Report, EngineError> engine_run_conflict_agent(std::shared_ptr<Engine> engine, std::string agent,
                                                             bool grant, ConflictAgentCall<Report> call) {
  if (auto guard = engine->check_model_call(); !guard) return std::unexpected(std::move(guard.error()));
  PrivateRuntime runtime = call_blocking_runtime(kConflictAgentOperation);
  return run_conflict_agent_pass<Report>(runtime, std::move(engine), std::move(agent), grant, std::move(call));
}

}  // namespace ovik_kl::engine
