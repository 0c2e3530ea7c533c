/*
 * Implements the steps the pass bodies run before and after their model call. Worker, surface and
 * grant each answer an EngineError the body can hand straight on, while pass_failure turns a
 * ledger error into one.
 */
#include "kl/engine/passes.hpp"

#include <vector>

#include "kl/engine/acts.hpp"

namespace ovik_kl::engine {

std::string pass_error_text(const PassLedgerError& error) { return error.display(); }

EngineError pass_failure(const Engine& engine, const PassLedgerError& error) {
  // The stop is asked about first; otherwise a write refused because of it would be reported as a
  // Fault.
  if (engine.stopped()) return EngineError{EngineError::Stopped{}};
  return EngineError{EngineError::Fault{pass_error_text(error)}};
}

RefineCycle<d2::RefineCycleReport> program_refine_cycle() {
  // The pass hands over worker then host, while d2::refine_cycle takes them the other way round.
  return [](ai::WorkerConfig worker, std::shared_ptr<ai::RuntimeHost> host) {
    return d2::refine_cycle(std::move(host), std::move(worker));
  };
}

std::expected<ai::WorkerConfig, EngineError> make_pass_worker(Engine& engine) {
  auto worker = engine.with_runtime([](core::KlRuntime& runtime) { return ai::make_worker(runtime); });
  if (!worker) return std::unexpected(std::move(worker.error()));
  // The outer result fails when the engine refuses the runtime; an empty inner one means no worker
  // came out of it.
  if (!*worker) return std::unexpected(EngineError{EngineError::Keyless{}});
  return std::move(**worker);
}

std::expected<std::shared_ptr<d2::D2Surface>, EngineError> take_pass_surface(Engine& engine) {
  // Copies the shared pointer, so the surface stays alive for the pass after the lock is released.
  auto surface = engine.with_runtime([](core::KlRuntime& runtime) { return runtime.surface; });
  if (!surface) return std::unexpected(std::move(surface.error()));
  if (!*surface) return std::unexpected(EngineError{EngineError::SurfaceDetached{}});
  return std::move(*surface);
}

std::expected<void, EngineError> grant_conflict_resolution(Engine& engine, std::string_view agent) {
  // The grant bypasses the owner's own consent, so it may only ever name the engine's
  // own agent; a name that reached here from anywhere else is refused before any act.
  if (agent != kConflictAgentActor) {
    return std::unexpected(EngineError{EngineError::InvalidArgument{"agent.name", std::string(agent)}});
  }
  Act delegation("author-delegation");
  delegation.text("grantor", "owner").text("grantee", std::string(agent)).list("operations", {"resolve-conflict"});
  auto granted = engine.act(delegation, "owner");
  if (!granted) return std::unexpected(std::move(granted.error()));
  return {};
}

}  // namespace ovik_kl::engine
