/*
 * Turns source states and the agent access status into JSON for the page, and reads a sync reason
 * back from its text. Both source functions go through the runner's serializer, so a state has the
 * same form alone and in the list. Reason and stage texts come from the runner's name functions.
 */
#include "app/src/kl/status_records.hpp"

#include <array>

namespace zelto::kl {

json::object sources_event_json(std::span<const runner::SourceState> sources) {
  json::array list;
  list.reserve(sources.size());
  for (const runner::SourceState& state : sources) list.emplace_back(runner::serialize_source_state(state));
  json::object out;
  out.emplace("sources", std::move(list));
  return out;
}

json::object source_state_json(const runner::SourceState& state) { return runner::serialize_source_state(state); }

json::object agent_status_json(const AgentStatus& status) {
  json::array clients;
  clients.reserve(status.clients.size());
  for (const AgentClient& client : status.clients) {
    json::object entry;
    entry.emplace("name", client.name);
    entry.emplace("version", client.version);
    entry.emplace("last_call", client.last_call);
    entry.emplace("calls_today", client.calls_today);
    clients.emplace_back(std::move(entry));
  }
  json::object out;
  out.emplace("enabled", status.enabled);
  out.emplace("running", status.running);
  out.emplace("signed_in", status.signed_in);
  out.emplace("exe_path", status.exe_path);
  out.emplace("socket_path", status.socket_path);
  out.emplace("clients", std::move(clients));
  return out;
}

json::value reason_json(runner::Reason reason) { return json::string(runner::reason_name(reason)); }

json::value stage_json(runner::Stage stage) { return json::string(runner::stage_name(stage)); }

std::expected<runner::Reason, std::string> sync_reason_from_text(std::string_view text) {
  // Just these reasons can be read back; an enumerator added to runner::Reason is refused until it
  // is listed here too.
  constexpr std::array kReasons = {runner::Reason::first_build, runner::Reason::push, runner::Reason::focus,
                                   runner::Reason::retry, runner::Reason::schedule};
  for (runner::Reason reason : kReasons) {
    // Comparing with reason_name keeps this in step with reason_json: the text written for a
    // listed reason reads back as that reason.
    if (runner::reason_name(reason) == text) return reason;
  }
  return std::unexpected("unknown sync reason: " + std::string(text));
}

}  // namespace zelto::kl
