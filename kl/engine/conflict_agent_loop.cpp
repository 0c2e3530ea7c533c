#include "kl/engine/conflict_agent_loop.hpp"

// GCC 12 at -O1 pairs the coroutine frame's own operator delete of Boost's awaitable
// operators with the global new and reports a mismatch that is not there.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

#include <algorithm>
#include <optional>
#include <utility>
#include <variant>

#include "kl/core/fsl/index.hpp"
#include "kl/core/fsl/row.hpp"
#include "kl/engine/acts.hpp"
#include "kl/engine/engine.hpp"
#include "kl/engine/passes.hpp"
#include "kl/js/utf16.hpp"

namespace ovik_kl::ai {
namespace {

class ModelStep final : public ConflictAgentStep {
 public:
  std::string provider_name(const WorkerConfig& worker) const override { return worker.name; }

  boost::asio::awaitable<AgentStepResult> decide(WorkerConfig worker, std::shared_ptr<RuntimeHost> host,
                                                 d2::ConflictRecord record) override {
    ConflictInput input{std::move(record.conflict_ref), std::move(record.authored_claim),
                        std::move(record.contradicting_quote)};
    auto stepping = conflict_agent_step(std::move(input), std::move(worker), std::move(host));
    co_return co_await std::move(stepping);
  }
};

// What the report keeps of an act that was not accepted: a refusal's own words (or the
// fixed text when it has none), any other failure's sentence.
std::string act_error_text(const engine::EngineError& error) {
  if (const auto* denied = std::get_if<engine::EngineError::Denied>(&error.error)) {
    return denied->message.empty() ? std::string(kSurfaceRefused) : denied->message;
  }
  if (const auto* rejected = std::get_if<engine::EngineError::Rejected>(&error.error)) {
    return rejected->message.empty() ? std::string(kSurfaceRefused) : rejected->message;
  }
  return error.display();
}

// The act step's result: none when the conflict was no longer the agent's to decide.
using AgentActStep = std::optional<std::expected<engine::ActResult, engine::EngineError>>;

engine::Act resolution_act(const d2::ConflictRecord& record, const AgentDecision& decision) {
  engine::Act act("resolve-conflict");
  act.text("conflict_ref", record.conflict_ref);
  act.text("disposition", std::string(disposition_name(decision.disposition)));
  if (decision.value && !decision.value->empty()) act.text("value", *decision.value);
  return act;
}

AgentReport sorted_report(AgentReport report) {
  std::stable_sort(report.resolved.begin(), report.resolved.end(), js::js_less);
  std::stable_sort(report.abstained.begin(), report.abstained.end(), js::js_less);
  std::stable_sort(report.skipped.begin(), report.skipped.end(), js::js_less);
  return report;
}

boost::asio::awaitable<std::expected<AgentReport, engine::PassLedgerError>> agent_loop_call(
    WorkerConfig worker, std::shared_ptr<d2::D2Surface> surface, std::string agent,
    std::shared_ptr<RuntimeHost> host, std::shared_ptr<ConflictAgentStep> step) {
  auto running = run_conflict_agent_call(std::move(host), std::move(surface), std::move(agent), std::move(worker),
                                         std::move(step));
  co_return co_await std::move(running);
}

}  // namespace

std::shared_ptr<ConflictAgentStep> model_conflict_agent_step() { return std::make_shared<ModelStep>(); }

boost::asio::awaitable<AgentReport> run_conflict_agent_call(std::shared_ptr<RuntimeHost> host,
                                                            std::shared_ptr<d2::D2Surface> surface,
                                                            std::string agent, WorkerConfig worker,
                                                            std::shared_ptr<ConflictAgentStep> step) {
  AgentReport report;
  report.agent = step->provider_name(worker);

  auto queued = run_on_host(*host, [&](core::KlRuntime& runtime) {
    std::vector<d2::ConflictRecord> records = d2::conflicts_resolvable_by(d2::list_conflicts(runtime), agent);
    // A decision of the owner or of another actor is never put to the model again.
    std::erase_if(records, [&](const d2::ConflictRecord& record) {
      return !d2::conflict_open_to(*runtime.log, record.conflict_ref, agent);
    });
    return records;
  });
  // A host that refuses the first step has nothing queued: the engine stopped first.
  if (!queued) co_return report;
  std::vector<d2::ConflictRecord>& queue = *queued;

  for (std::size_t at = 0; at < queue.size(); ++at) {
    const d2::ConflictRecord& record = queue[at];
    // Once the host refuses a step, no later step can run: what is left stays undecided
    // and is offered again on the next pass.
    auto halt = [&](std::string refusal) {
      report.errors.push_back(AgentError{record.conflict_ref, std::move(refusal)});
      for (std::size_t rest = at; rest < queue.size(); ++rest) report.abstained.push_back(queue[rest].conflict_ref);
    };
    // The stop ends the pass between model calls: no conflict is put to the model after
    // it, even when the step before failed without a ledger step the host could refuse.
    if (host_stopped(*host)) {
      halt(engine::EngineError{engine::EngineError::Stopped{}}.display());
      break;
    }

    auto deciding = step->decide(worker, host, record);
    AgentStepResult decided = co_await std::move(deciding);
    if (const auto* failure = std::get_if<AgentStepFailure>(&decided)) {
      report.abstained.push_back(record.conflict_ref);
      report.errors.push_back(AgentError{record.conflict_ref, "worker threw: " + failure->text});
      continue;
    }
    AgentDisposition disposition;
    if (auto* decision = std::get_if<AgentDecision>(&decided)) {
      disposition = std::move(*decision);
    } else {
      disposition = std::get<AgentAbstention>(std::move(decided));
    }

    const ConflictInput input{record.conflict_ref, record.authored_claim, record.contradicting_quote};
    auto checked = run_on_host(*host, [&](core::KlRuntime& runtime) {
      return check_agent_author_new(*runtime.log, input, disposition);
    });
    if (!checked) {
      halt(std::move(checked.error()));
      break;
    }
    const auto* decision = std::get_if<AgentDecision>(&*checked);
    if (decision == nullptr) {
      // The agent's own reasons for not deciding are not errors and are not kept.
      report.abstained.push_back(record.conflict_ref);
      continue;
    }

    const engine::Act act = resolution_act(record, *decision);
    // The owner (or another actor) may have decided the conflict while the model
    // answered: asked again in the step that writes, so no decision can come between
    // the look and the act.
    auto acted = run_on_host(*host, [&](core::KlRuntime& runtime) -> AgentActStep {
      if (!d2::conflict_open_to(*runtime.log, record.conflict_ref, agent)) return std::nullopt;
      return engine::dispatch_act(surface, runtime, act, std::string_view(agent));
    });
    if (!acted) {
      halt(std::move(acted.error()));
      break;
    }
    if (!*acted) {
      report.skipped.push_back(record.conflict_ref);
      continue;
    }
    if (!**acted) {
      report.abstained.push_back(record.conflict_ref);
      report.errors.push_back(AgentError{record.conflict_ref, act_error_text((*acted)->error())});
      continue;
    }
    report.resolved.push_back(record.conflict_ref);
  }
  co_return sorted_report(std::move(report));
}

std::expected<AgentReport, engine::EngineError> conflict_agent_pass(std::shared_ptr<engine::Engine> engine,
                                                                    AgentOptions options) {
  return conflict_agent_pass(std::move(engine), std::move(options), model_conflict_agent_step());
}

std::expected<AgentReport, engine::EngineError> conflict_agent_pass(std::shared_ptr<engine::Engine> engine,
                                                                    AgentOptions options,
                                                                    std::shared_ptr<ConflictAgentStep> step) {
  // Not a coroutine itself: it only hands the step to the loop's frame, which keeps it
  // alive for the whole pass.
  engine::ConflictAgentCall<AgentReport> call = [step = std::move(step)](
                                                    WorkerConfig worker, std::shared_ptr<d2::D2Surface> surface,
                                                    std::string agent, std::shared_ptr<RuntimeHost> host) {
    return agent_loop_call(std::move(worker), std::move(surface), std::move(agent), std::move(host), step);
  };
  return engine::engine_run_conflict_agent<AgentReport>(std::move(engine), std::move(options.agent),
                                                        options.delegate, std::move(call));
}

}  // namespace ovik_kl::ai
