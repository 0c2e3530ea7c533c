#pragma once
// The state of the mail sources and of agent access as the web page receives
// it, in answers and in the events "sources-event" and "agent-event". The
// source records are the runner's own, written by its writers (the page and the
// state database share their form); agent access's status record is declared
// here, below the agent layer that fills it.

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/object.hpp>

#include "connectors/runner/run_fact.hpp"
#include "connectors/runner/source_state.hpp"

namespace zelto::kl {

namespace json = boost::json;

inline constexpr std::string_view kSourcesEventName = "sources-event";
inline constexpr std::string_view kAgentEventName = "agent-event";

/// {"sources": [SourceState, ...]} in the runner's order.
json::object sources_event_json(std::span<const runner::SourceState> sources);

/// One registered source's state, as `sources_register` answers it.
json::object source_state_json(const runner::SourceState& state);

struct AgentClient {
  std::string name;
  std::string version;
  std::string last_call;
  std::uint32_t calls_today = 0;
  bool operator==(const AgentClient&) const = default;
};

struct AgentStatus {
  bool enabled = false;
  bool running = false;
  bool signed_in = false;
  std::string exe_path;
  std::string socket_path;
  std::vector<AgentClient> clients;
  bool operator==(const AgentStatus&) const = default;
};

/// {"enabled", "running", "signed_in", "exe_path", "socket_path", "clients":
/// [{"name", "version", "last_call", "calls_today"}]}.
json::object agent_status_json(const AgentStatus& status);

/// The texts of a run's reason and stage as JSON string values ("first-build",
/// ..., "credential", ...), for the page's records. (The telemetry hooks sit below this
/// layer and take the texts from the runner's `reason_name`/`stage_name`.)
json::value reason_json(runner::Reason reason);
json::value stage_json(runner::Stage stage);

/// One of the five reason texts, compared byte for byte; any other text is
/// refused with "unknown sync reason: " and the text unchanged.
std::expected<runner::Reason, std::string> sync_reason_from_text(std::string_view text);

}  // namespace zelto::kl
