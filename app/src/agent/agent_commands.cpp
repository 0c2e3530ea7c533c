/*
 * Runs the page's agent commands as a chain in which the switch is stored first, agent access is
 * started or stopped next, and the status is read last. A failed step returns its error and skips
 * the steps after it, except that a failed start first undoes the stored switch. A null state ends
 * either command before anything is stored.
 */
#include "app/src/agent/agent_commands.hpp"

#include <utility>

namespace zelto::agent {

namespace asio = boost::asio;

namespace {

AgentCommandAnswer agent_not_available() { return std::unexpected(std::string(kAgentNotAvailableText)); }

}  // namespace

// Every awaitable is built in its own statement before it is awaited: GCC 12 destroys
// the temporaries of a co_await expression twice.

asio::awaitable<AgentCommandAnswer> agent_set_enabled(AgentApp app, bool enabled) {
  if (!app.state) co_return agent_not_available();
  auto storing = store_agent_enabled(app, enabled);
  auto stored = co_await std::move(storing);
  if (!stored) co_return std::unexpected(std::move(stored.error()));
  if (enabled) {
    auto starting = agent_start(app);
    auto started = co_await std::move(starting);
    if (!started) {
      auto storing_off = store_agent_enabled(app, false);
      auto stored_off = co_await std::move(storing_off);
      // When storing off fails too, its error is answered in place of the start's, and no event is
      // sent.
      if (!stored_off) co_return std::unexpected(std::move(stored_off.error()));
      auto emitting = emit_agent_event(app);
      co_await std::move(emitting);
      co_return std::unexpected(std::move(started.error()));
    }
  } else {
    auto stopping = agent_stop(app);
    co_await std::move(stopping);
  }
  auto reading = agent_status_info(app);
  co_return co_await std::move(reading);
}

asio::awaitable<AgentCommandAnswer> agent_status(AgentApp app) {
  if (!app.state) co_return agent_not_available();
  auto reading = agent_status_info(app);
  co_return co_await std::move(reading);
}

}  // namespace zelto::agent
