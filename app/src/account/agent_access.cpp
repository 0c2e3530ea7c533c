/*
 * Reaches agent access through a finder that is asked again at each use, so an adapter made before
 * the agent's record exists starts using the real state once the finder returns it. Until then the
 * adapter serves its own two flags and its stop ends at once. The restart function asks the finder
 * when it is called, not when it is made.
 */
#include "app/src/account/agent_access.hpp"

#include <utility>

namespace zelto::account {

namespace {

class AgentStateAccess final : public AgentAccess {
 public:
  explicit AgentStateAccess(AgentAppFinder find) : find_(std::move(find)) {}

  std::atomic<bool>& enabled_flag() override {
    if (auto state = found_state()) return state->enabled;
    return own_enabled_;
  }
  std::atomic<bool>& signed_in_flag() override {
    if (auto state = found_state()) return *state->signed_in;
    return own_signed_in_;
  }
  boost::asio::awaitable<void> agent_stop() override {
    // The coroutine frame holds this pointer, so the record outlives the wait on the stop below.
    std::shared_ptr<const agent::AgentApp> app = find_ ? find_() : nullptr;
    if (!app || !app->state) co_return;
    co_await agent::agent_stop(*app);
  }

 private:
  // The state lives as long as the record, which the finder's owner keeps for the run;
  // the flags handed out stay valid while the state does.
  agent::AgentState* found_state() {
    std::shared_ptr<const agent::AgentApp> app = find_ ? find_() : nullptr;
    if (!app || !app->state) return nullptr;
    return app->state.get();
  }

  AgentAppFinder find_;
  std::atomic<bool> own_enabled_{false};
  std::atomic<bool> own_signed_in_{false};
};

}  // namespace

std::shared_ptr<AgentAccess> agent_access(AgentAppFinder find) {
  return std::make_shared<AgentStateAccess>(std::move(find));
}

std::shared_ptr<AgentAccess> agent_access(std::shared_ptr<const agent::AgentApp> app) {
  return agent_access(AgentAppFinder([app = std::move(app)] { return app; }));
}

std::function<void()> deferred_agent_restart(AgentAppFinder find) {
  return [find = std::move(find)] {
    std::shared_ptr<const agent::AgentApp> app = find ? find() : nullptr;
    if (app) agent::agent_restart_in_background(*app);
  };
}

}  // namespace zelto::account
