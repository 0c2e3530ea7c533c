#pragma once
// The program's tool bodies: for each of the twelve tools its own checks, the prologue
// every call shares (signed in, the connection's rate bucket, the open knowledge layer,
// one of the four call slots, signed in again, the client counted) and its body on the
// blocking pool, the six reads over the served view and the six writes as acts of the
// agent.

#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>

#include "app/src/agent/tools/tool_router.hpp"
#include "app/src/kl/kl_app.hpp"
#include "kl/core/dispatcher.hpp"
#include "kl/d2/served/served_access.hpp"
#include "kl/d2/served/served_search.hpp"
#include "kl/d2/served/served_source.hpp"
#include "kl/engine/acts.hpp"
#include "kl/runtime/errors.hpp"
#include "kl/runtime/runtime.hpp"

namespace zelto::agent {

/// What the tool bodies ask of the open knowledge layer. The program's is the engine;
/// tests put a fixture view or a blocking or failing body behind it. Every call runs on
/// a blocking-pool thread.
class AgentEngine {
 public:
  virtual ~AgentEngine() = default;
  /// The served view of at least every row appended before the call, shared: the body
  /// answers from it and lets it go, and nothing waits for the answer meanwhile.
  virtual std::expected<std::shared_ptr<const ovik_kl::d2::EngineView>, ovik_kl::engine::EngineError> view() = 0;
  virtual std::expected<ovik_kl::d2::SearchResult, ovik_kl::engine::EngineError> search(
      std::string_view query, std::optional<std::uint64_t> limit) = 0;
  virtual std::expected<ovik_kl::d2::ArtifactSource, ovik_kl::engine::EngineError> source(
      std::string_view artifact_ref) = 0;
  virtual std::expected<ovik_kl::engine::ActResult, ovik_kl::engine::EngineError> act_as_agent(
      const ovik_kl::engine::Act& act, std::string_view requester, const ovik_kl::core::AgentInfo& agent) = 0;
};

/// The engine behind the seam.
std::shared_ptr<AgentEngine> agent_engine_over(std::shared_ptr<ovik_kl::engine::Engine> engine);

/// Finds the open knowledge layer for a call, as `kl_engine_for_agent` does.
using AgentEngineSource =
    std::function<std::expected<std::shared_ptr<AgentEngine>, kl::KlAgentUnavailable>(const kl::KlApp& app)>;

/// The monotonic clock that refills the connection's rate bucket.
using MonotonicClock = std::function<std::chrono::steady_clock::time_point()>;

/// The seams of the tool bodies; left empty, each is the program's own.
struct AgentToolSeams {
  MonotonicClock monotonic_now;
  AgentEngineSource engine_for;
};

/// The program's tool bodies, running their work on `pool`.
std::shared_ptr<ToolBodies> agent_tool_bodies(std::shared_ptr<ovik_kl::engine::BlockingPool> pool);
std::shared_ptr<ToolBodies> agent_tool_bodies(std::shared_ptr<ovik_kl::engine::BlockingPool> pool,
                                              AgentToolSeams seams);

}  // namespace zelto::agent
