#pragma once
// The conflict agent's loop: the conflicts a named agent may resolve are put to the
// model one after another; each answer is checked against the conflict's evidence, and
// an accepted decision is submitted as a resolve-conflict act in the agent's own name,
// so that the authorship guard, not the loop, decides whether the agent may make it.
// The loop never writes conflict rows itself and never fails: every per-conflict
// problem ends that conflict among the abstentions (with an error entry where
// something went wrong rather than the model declining), and the loop goes on.

#include <expected>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "kl/ai/host.hpp"
#include "kl/ai/worker.hpp"
#include "kl/d2/conflicts/conflict_agent.hpp"
#include "kl/d2/conflicts/conflicts.hpp"
#include "kl/d2/served/surface.hpp"
#include "kl/runtime/errors.hpp"

namespace ovik_kl::engine {
class Engine;
}

namespace ovik_kl::ai {

/// The pass's input.
struct AgentOptions {
  /// The actor name the agent acts under, e.g. "llm-agent-1".
  std::string agent;
  /// Whether the owner first grants the agent "resolve-conflict" (unscoped).
  bool delegate = true;
};

struct AgentError {
  std::string conflict_ref;
  std::string error;
  bool operator==(const AgentError&) const = default;
};

struct AgentReport {
  /// The provider name of the worker that made the decisions.
  std::string agent;
  /// Conflict refs whose act was accepted, in UTF-16 code-unit order.
  std::vector<std::string> resolved;
  /// Conflict refs left undecided for any reason, in UTF-16 code-unit order.
  std::vector<std::string> abstained;
  /// In processing order.
  std::vector<AgentError> errors;
  /// Conflict refs decided by the model but no longer the agent's when its act was due
  /// (another actor resolved them meanwhile): nothing was written. UTF-16 order.
  std::vector<std::string> skipped;
  bool operator==(const AgentReport&) const = default;
};

/// What the loop asks of the model side: the worker's provider name, and one decision
/// per conflict (a decision, an abstention, or the call's failure).
class ConflictAgentStep {
 public:
  virtual ~ConflictAgentStep() = default;
  virtual std::string provider_name(const WorkerConfig& worker) const = 0;
  virtual boost::asio::awaitable<AgentStepResult> decide(WorkerConfig worker, std::shared_ptr<RuntimeHost> host,
                                                         d2::ConflictRecord record) = 0;
};

/// The step the program uses: `conflict_agent_step` over the record's claim and quote.
std::shared_ptr<ConflictAgentStep> model_conflict_agent_step();

/// The text the report keeps for a refused act: the refusal's message, or "surface
/// refused" when it carries none.
inline constexpr std::string_view kSurfaceRefused = "surface refused";

/// The loop: queue (the listed conflicts whose resolvers name `agent` exactly and that
/// no other actor decided), then per conflict decide, check, act. The act step first asks
/// again, under the lock it writes under, whether the conflict is still the agent's; one
/// that another actor decided meanwhile is skipped. A host that refuses a step (the
/// engine stopped) ends the loop: the conflict at hand and those still queued are
/// counted as abstained.
boost::asio::awaitable<AgentReport> run_conflict_agent_call(std::shared_ptr<RuntimeHost> host,
                                                            std::shared_ptr<d2::D2Surface> surface,
                                                            std::string agent, WorkerConfig worker,
                                                            std::shared_ptr<ConflictAgentStep> step);

/// The engine's whole conflict-agent operation (guard, private runtime, worker, surface,
/// the owner's grant when asked, then the loop with the model step).
std::expected<AgentReport, engine::EngineError> conflict_agent_pass(std::shared_ptr<engine::Engine> engine,
                                                                    AgentOptions options);
/// The same with the step handed in (tests fake the model side).
std::expected<AgentReport, engine::EngineError> conflict_agent_pass(std::shared_ptr<engine::Engine> engine,
                                                                    AgentOptions options,
                                                                    std::shared_ptr<ConflictAgentStep> step);

}  // namespace ovik_kl::ai
