#pragma once
// The conflict agent: one open refine conflict put to the model, which answers with a
// disposition (keep the claim, replace its value, author a new one, or abstain), and
// the checks that turn that answer into a decision a resolve-conflict act may carry: a
// value must be found in the conflict's own evidence, never made up.

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>

#include "kl/ai/host.hpp"
#include "kl/ai/worker.hpp"
#include "kl/core/fsl/log.hpp"

namespace ovik_kl::ai {

enum class Disposition { uphold_claim, supersede_claim, author_new };

/// "uphold-claim", "supersede-claim", "author-new".
std::string_view disposition_name(Disposition disposition);

struct AgentDecision {
  Disposition disposition = Disposition::uphold_claim;
  std::optional<std::string> value;
  bool operator==(const AgentDecision&) const = default;
};
struct AgentAbstention {
  std::optional<std::string> reason;
  bool operator==(const AgentAbstention&) const = default;
};
using AgentDisposition = std::variant<AgentDecision, AgentAbstention>;

/// What the agent is shown of one conflict.
struct ConflictInput {
  std::string conflict_ref;  // the `_key` of its refine-conflict row
  std::string standing_claim;
  std::string contradicting_quote;
};

/// The answer read: "unparseable" (no object), "model abstained" (`abstain` is JSON
/// true), "no disposition" (none of the three names exactly), else the decision with
/// `value` when it is a string.
AgentDisposition parse_agent_disposition(const std::optional<boost::json::value>& answer);

/// A decision whose value is trimmed and grounded in the conflict's evidence, or an
/// abstention saying why not.
AgentDisposition check_agent_author_new(const core::fsl::FslLog& ledger, const ConflictInput& conflict,
                                        const AgentDisposition& disposition);

struct AgentStepFailure {
  std::string text;  // the worker error's display text
  bool operator==(const AgentStepFailure&) const = default;
};
/// A decision, an abstention with its outcome word, or the call's failure.
using AgentStepResult = std::variant<AgentDecision, AgentAbstention, AgentStepFailure>;

inline constexpr std::string_view kAgentSystemText =
    "You are an in-system editorial AGENT resolving a knowledge-base conflict. You MUST NOT fabricate: any value "
    "MUST be a verbatim span of the CONTRADICTING QUOTE. Reply ONE JSON object: {\"disposition\":\"uphold-claim\"} | "
    "{\"disposition\":\"supersede-claim\",\"value\":\"<verbatim span>\"} | {\"abstain\":true}";

/// Asks the model about one conflict (stage "d2-gui-agent", intent "agent-" + the
/// conflict reference, operation "d2.agent-decide", 512 answer tokens) and reads its
/// answer. Writes nothing but the call's trace rows.
boost::asio::awaitable<AgentStepResult> conflict_agent_step(ConflictInput conflict, WorkerConfig config,
                                                            std::shared_ptr<RuntimeHost> host);

}  // namespace ovik_kl::ai
