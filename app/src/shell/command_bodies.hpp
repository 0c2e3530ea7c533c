#pragma once
// What a page command's body is given besides its page arguments (the host: the managed
// states, the application, its identifier and resource folder), the one result type of
// the bodies written for the dispatch, and the table of the bodies whose owners come
// later. Until an owner fills its entry in, the entry answers as the running program
// would without that part: the did-not-start error of its optional part, or the
// shell's "state not managed" error for the state its body will read.

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "app/src/context/command_error.hpp"
#include "app/src/lib/env_text.hpp"
#include "app/src/lib/gate_config.hpp"
#include "app/src/webshell/app.hpp"
#include "app/src/webshell/state_registry.hpp"

namespace zelto::shell {

/// The shell-supplied values of a command. A task keeps its copy until it has answered,
/// and with it the states (and the application) it reads.
struct CommandHost {
  /// The managed states; never null.
  std::shared_ptr<const webshell::StateRegistry> states;
  /// The application; none where commands run without the shell's event loop (then the
  /// window commands and `open_external` answer that no application is managed).
  std::optional<webshell::App> app;
  /// The configured application identifier.
  std::string identifier;
  /// Where the gate configuration's resource file is looked for.
  lib::ResourceFolder resource_folder;
  /// The environment the configuration summary reads.
  lib::EnvReader env = lib::process_env();
};

/// The host of `app`: its states, itself, its identifier and resource folder.
CommandHost command_host(const webshell::App& app);

/// A body's answer: the success value (null for none), or its error.
using CommandResult = std::expected<boost::json::value, context::CommandError>;
using TaskResult = boost::asio::awaitable<CommandResult>;

/// The bodies whose owners come later, by command. Registered among the managed states
/// by the program that has them; without one the dispatch uses `later_command_bodies()`.
/// Every entry is set.
struct LaterCommandBodies {
  // Tasks.
  std::function<TaskResult(const CommandHost&)> agent_install_claude_desktop;
  std::function<TaskResult(const CommandHost&)> agent_install_codex;
  std::function<TaskResult(const CommandHost&)> agent_save_mcpb;
  std::function<TaskResult(const CommandHost&, bool enabled)> agent_set_enabled;
  std::function<TaskResult(const CommandHost&)> agent_status;
  std::function<TaskResult(const CommandHost&)> app_log_tail;
  std::function<TaskResult(const CommandHost&, std::string id)> sources_cancel;
  std::function<TaskResult(const CommandHost&, std::string id)> sources_forget;
  std::function<TaskResult(const CommandHost&, std::string kind, std::optional<std::uint32_t> lookback_days,
                           std::optional<std::string> user_name)>
      sources_register;
  /// `projects` is the page's value as sent (null when absent), read by the command.
  std::function<TaskResult(const CommandHost&, std::string id, std::string reason,
                           const boost::json::value* projects)>
      sources_sync;

  // Answered inside the dispatch.
  std::function<CommandResult(const CommandHost&, bool enabled)> autostart_set;
  std::function<CommandResult(const CommandHost&)> autostart_status;
  std::function<CommandResult(const CommandHost&)> channel_status;
  std::function<CommandResult(const CommandHost&)> sources_state;
  std::function<CommandResult(const CommandHost&)> updater_install;
  std::function<CommandResult(const CommandHost&)> updater_restart;
  std::function<CommandResult(const CommandHost&)> updater_state;
};

/// The bodies as the program has them now. The agent commands run agent access's
/// switch and status over the managed `agent::AgentApp` ("Agent access is not available
/// in this copy of Zelto" without one) and the installers on the blocking pool;
/// `app_log_tail` answers the last 200 lines of "<data folder>/logs/<product>.log".
/// The sources commands run over the managed `sources::SourcesApp` (the connector
/// layer's did-not-start error without one or without its runner). The updater
/// commands answer from the managed `updater::UpdaterControl` (its did-not-start error
/// without one); `channel_status` answers the managed push channel's connected flag, {"connected":
/// false} before the push channel is set up.
LaterCommandBodies later_command_bodies();

// The bodies of the dispatch's own commands.

/// `describe_context` of the registered context record (the own context when none is
/// registered), production when the identifier is the production one.
boost::json::value context_get_body(const CommandHost& host);

/// The message of every call of a `debug_` command: "<command> works in development
/// builds only".
std::string debug_refusal_text(std::string_view command);

}  // namespace zelto::shell
