#include "app/src/shell/command_bodies.hpp"

#include <utility>

#include "app/src/lib/production_identifier.hpp"
#include "app/src/world/context_description.hpp"
#include "app/src/world/context_state.hpp"

namespace zelto::shell {

namespace {

CommandResult did_not_start(context::OptionalPart part) {
  return std::unexpected(context::CommandError(context::DidNotStart{part}));
}

CommandResult state_missing(std::string_view state) {
  return std::unexpected(context::CommandError(webshell::state_not_managed_text(state)));
}

TaskResult later_task_did_not_start(context::OptionalPart part) { co_return did_not_start(part); }

TaskResult later_task_state_missing(std::string_view state) { co_return state_missing(state); }

constexpr std::string_view kAgentAccessState = "agent access";
constexpr std::string_view kAppLogState = "the app log";

}  // namespace

CommandHost command_host(const webshell::App& app) {
  // The aliasing pointer keeps the application (and so its registry) alive.
  auto held = std::make_shared<const webshell::App>(app);
  CommandHost host;
  host.states = std::shared_ptr<const webshell::StateRegistry>(held, &held->states());
  host.app = app;
  host.identifier = app.config().identifier;
  if (auto folder = app.resource_dir()) host.resource_folder = std::move(*folder);
  return host;
}

LaterCommandBodies later_command_bodies() {
  using context::OptionalPart;
  LaterCommandBodies bodies;
  const auto agent = [](const CommandHost&) { return later_task_state_missing(kAgentAccessState); };
  bodies.agent_install_claude_desktop = agent;
  bodies.agent_install_codex = agent;
  bodies.agent_save_mcpb = agent;
  bodies.agent_set_enabled = [](const CommandHost&, bool) { return later_task_state_missing(kAgentAccessState); };
  bodies.agent_status = agent;
  bodies.app_log_tail = [](const CommandHost&) { return later_task_state_missing(kAppLogState); };
  const auto sources = [](const CommandHost&, std::string) {
    return later_task_did_not_start(OptionalPart::connector_layer);
  };
  bodies.sources_cancel = sources;
  bodies.sources_forget = sources;
  bodies.sources_register = [](const CommandHost&, std::string, std::optional<std::uint32_t>,
                               std::optional<std::string>) {
    return later_task_did_not_start(OptionalPart::connector_layer);
  };
  bodies.sources_sync = [](const CommandHost&, std::string, std::string, std::optional<std::vector<std::string>>) {
    return later_task_did_not_start(OptionalPart::connector_layer);
  };

  bodies.autostart_set = [](const CommandHost&, bool) { return did_not_start(OptionalPart::start_on_login); };
  bodies.autostart_status = [](const CommandHost&) { return did_not_start(OptionalPart::start_on_login); };
  bodies.channel_status = [](const CommandHost&) -> CommandResult {
    boost::json::object answer;
    answer.emplace("connected", false);
    return answer;
  };
  bodies.sources_state = [](const CommandHost&) { return did_not_start(OptionalPart::connector_layer); };
  const auto updater = [](const CommandHost&) { return did_not_start(OptionalPart::updater); };
  bodies.updater_install = updater;
  bodies.updater_restart = updater;
  bodies.updater_state = updater;
  return bodies;
}

boost::json::value context_get_body(const CommandHost& host) {
  const auto registered = host.states->try_get<world::ContextState>();
  const world::ContextState own = world::ContextState::own();
  return world::describe_context(registered ? *registered : own, lib::is_production_identifier(host.identifier));
}

std::string debug_refusal_text(std::string_view command) {
  std::string text(command);
  text += " works in development builds only";
  return text;
}

}  // namespace zelto::shell
