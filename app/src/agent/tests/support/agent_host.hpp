#pragma once
// Agent access on a test runtime over the real pieces: the knowledge-layer holder of the
// host's tests (virtual clock, in-memory secrets, recording event sink) with the real
// keyless engine on a temp ledger, a real temp SQLite state database behind the shared
// holder, a data folder of its own for the socket, and a stub tool service.

#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "app/src/agent/agent_state.hpp"
#include "app/src/agent/tool_handler.hpp"
#include "app/src/kl/kl_open.hpp"
#include "app/src/kl/tests/support/kl_host.hpp"
#include "app/src/store/state_db.hpp"
#include "kl/core/tests/support/log_capture.hpp"
#include "kl/core/tests/support/temp_dir.hpp"

namespace zelto::agent::testing {

/// Lists nothing and refuses every call: the lifecycle never reaches a tool.
class StubToolHandler final : public ToolHandler {
 public:
  json::array list_tools() const override { return {}; }
  boost::asio::awaitable<std::expected<ToolResult, ToolError>> call_tool(std::string, json::value,
                                                                          std::shared_ptr<const McpPeer>) override {
    co_return std::unexpected(ToolError{kl::kJsonRpcInternalError, "stub", std::nullopt});
  }
};

inline ToolServiceFactory stub_tool_factory() {
  return [](std::shared_ptr<AgentServerContext>, StopSignal) -> std::shared_ptr<ToolHandler> {
    return std::make_shared<StubToolHandler>();
  };
}

class AgentHost {
 public:
  /// `adjust` changes the holder's seams before it is made, as `KlHost`'s does.
  explicit AgentHost(std::function<void(kl::KlSeams&, kl::testing::KlHost&)> adjust = {}) : kl(std::move(adjust)) {
    agent.executor = kl.runtime.executor();
    agent.blocking = kl.runtime.blocking();
    agent.kl = kl.app;
    agent.state_db = state_db;
    agent.secrets = kl.secrets;
    agent.events = kl.events;
    agent.uid = static_cast<std::uint32_t>(::getuid());
    agent.tools = stub_tool_factory();
    agent.exe_path = [] { return std::string("/opt/zelto/Zelto"); };
    agent.state = std::make_shared<AgentState>(data.path());
  }
  /// A listener still running is stopped while the runtime lives.
  ~AgentHost() {
    try {
      kl.runtime.block_on(agent_stop(agent));
    } catch (...) {
    }
  }
  AgentHost(const AgentHost&) = delete;
  AgentHost& operator=(const AgentHost&) = delete;

  AgentState& state() { return *agent.state; }
  std::filesystem::path socket_path() const { return agent_socket_path(data.path()); }

  /// Opens account `name`'s knowledge layer (keyless) and waits until it is open.
  void open_account(const std::string& name = "a") {
    ASSERT_TRUE(kl.runtime.block_on(kl::open_engine(kl.app, kl.account(name))).has_value());
    ASSERT_EQ(kl.settled(), "Open");
  }
  std::shared_ptr<ovik_kl::engine::Engine> engine() {
    auto engine = kl::kl_engine(kl.state());
    return engine ? *engine : nullptr;
  }

  /// A fresh state database file of the account, installed in the holder.
  void open_state_db(const std::string& name = "a") {
    auto fresh = store::open_kv_store(kl.account(name) / store::kStateDbFileName);
    ASSERT_TRUE(fresh.has_value()) << fresh.error();
    ASSERT_TRUE(store::install_state_db(*state_db, **fresh).has_value());
  }

  /// Signed in and switched on, as a sign-in with the stored switch on leaves it.
  void switch_on() {
    state().signed_in->store(true);
    ASSERT_TRUE(kl.runtime.block_on(store_agent_enabled(agent, true)).has_value());
  }

  std::expected<void, std::string> start() { return kl.runtime.block_on(agent_start(agent)); }
  void stop() { kl.runtime.block_on(agent_stop(agent)); }
  kl::AgentStatus status() { return kl.runtime.block_on(agent_status_info(agent)); }

  /// The payloads of the "agent-event"s sent so far.
  std::vector<std::string> agent_events() const {
    std::vector<std::string> payloads;
    for (const auto& [name, payload] : kl.events->sent()) {
      if (name == kl::kAgentEventName) payloads.push_back(payload);
    }
    return payloads;
  }

  /// How many lines of agent access's target say exactly `text`.
  std::size_t logged(const std::string& text) {
    const auto lines = log.lines();
    return static_cast<std::size_t>(
        std::count_if(lines.begin(), lines.end(), [&](const auto& line) { return line.text == text; }));
  }

  // The holder first, so its runtime ends only after everything here has let go.
  kl::testing::KlHost kl;
  ovik_kl::testing::TempDir data;
  std::shared_ptr<store::StateDb> state_db = std::make_shared<store::StateDb>();
  ovik_kl::testing::LogCapture log{kAgentLogTarget};
  AgentApp agent;
};

}  // namespace zelto::agent::testing
