/*
 * Builds the bodies behind a set of page commands. Each body receives a `CommandHost`, looks up
 * the managed state it needs by type at the time of the call, and passes it on to the module that
 * does the work. Quick answers come back directly or through `ready`; agent access, registering
 * and forgetting a source run as coroutines that own their arguments; file work goes through
 * `on_blocking_pool`. Whatever the route, the helpers here turn a failure text into a
 * `CommandError`, so the caller sees one result type.
 */
#include "app/src/shell/command_bodies.hpp"

#include <filesystem>
#include <optional>
#include <string>
#include <utility>

#include <boost/json/array.hpp>
#include <boost/json/string.hpp>

#include "app/src/agent/agent_commands.hpp"
#include "app/src/agent/agent_install.hpp"
#include "app/src/agent/agent_state.hpp"
#include "app/src/channel/push_channel_state.hpp"
#include "app/src/kl/status_records.hpp"
#include "app/src/lib/log_tail.hpp"
#include "app/src/lib/production_identifier.hpp"
#include "app/src/shell/desktop_autostart.hpp"
#include "app/src/shell/desktop_log.hpp"
#include "app/src/shell/desktop_updater.hpp"
#include "app/src/shell/program_runtime.hpp"
#include "app/src/sources/source_commands.hpp"
#include "app/src/webshell/app_paths.hpp"
#include "app/src/world/context_description.hpp"
#include "app/src/world/context_state.hpp"

namespace zelto::shell {

namespace {

CommandResult state_missing(std::string_view state) {
  return std::unexpected(context::CommandError(webshell::state_not_managed_text(state)));
}

CommandResult message_failure(std::string text) { return std::unexpected(context::CommandError(std::move(text))); }

// ----- Agent access ---------------------------------------------------------------------
// Every awaitable is built in its own statement before it is awaited: GCC 12 destroys
// the temporaries of a co_await expression twice.

/// The managed agent-access record; without one, a record whose state was never set up,
/// which the agent commands refuse with their own text.
agent::AgentApp managed_agent_app(const CommandHost& host) {
  // Returns a copy of the record, so the task that receives it does not depend on the registry
  // entry or on `host`.
  if (auto managed = host.states->try_get<agent::AgentApp>()) return *managed;
  return agent::AgentApp{};
}

// Shared by the switch and the status task, so both answer with the same JSON shape. The answer is
// taken by value so that its error text can be moved out.
CommandResult agent_status_result(agent::AgentCommandAnswer answer) {
  if (!answer) return message_failure(std::move(answer.error()));
  return boost::json::value(kl::agent_status_json(*answer));
}

// The parameters are values, not references: an asio awaitable starts only when it is awaited or
// spawned, and by then the caller's arguments may be gone.
TaskResult agent_set_enabled_task(agent::AgentApp app, bool enabled) {
  auto switching = agent::agent_set_enabled(std::move(app), enabled);
  auto answer = co_await std::move(switching);
  co_return agent_status_result(std::move(answer));
}

TaskResult agent_status_task(agent::AgentApp app) {
  auto reading = agent::agent_status(std::move(app));
  auto answer = co_await std::move(reading);
  co_return agent_status_result(std::move(answer));
}

/// The environment the application's folders are read from, so the data folder, the
/// configuration home and APPIMAGE/HOME all come from one place.
webshell::EnvLookup folders_env(const CommandHost& host) {
  // A lookup set in the application's configuration wins; the process environment serves when
  // there is no application or its lookup is empty.
  if (host.app && host.app->config().env) return host.app->config().env;
  return webshell::process_env();
}

agent::InstallContext install_context(const CommandHost& host) {
  const webshell::EnvLookup env = folders_env(host);
  agent::InstallContext context;
  if (host.app) {
    context.data_dir = host.app->data_dir();
  } else {
    // A missing application does not stop the context from being built: the error travels inside
    // `data_dir`, and the install body finds it there when it reads the folder.
    context.data_dir = std::unexpected(webshell::state_not_managed_text("the application"));
  }
  context.config_home = webshell::user_config_home(env);
  // The lambda holds its own copy of the lookup, so the context can be used on another thread
  // after this function has returned.
  context.env = [env](const char* name) { return env(name); };
  return context;
}

using InstallBody = std::expected<boost::json::value, std::string> (*)(const agent::InstallContext&);

/// The program's blocking pool, or none when the runtime has none.
std::shared_ptr<ovik_kl::engine::BlockingPool> blocking_pool(const CommandHost& host) {
  // A null result covers both cases, no managed runtime and a runtime whose pool is unset;
  // `on_blocking_pool` turns either into one error.
  auto runtime = host.states->try_get<ProgramRuntime>();
  return runtime ? runtime->blocking : nullptr;
}

/// Runs `work` on the blocking pool: file writes and the openers' child processes must
/// not hold a worker of the runtime.
template <class Work>
TaskResult on_blocking_pool(std::shared_ptr<ovik_kl::engine::BlockingPool> pool, Work work) {
  // Without a pool the work is refused and not run in place, since running it here would block the
  // runtime thread that awaits the task.
  if (!pool) co_return state_missing("the blocking pool");
  // Starts empty and is filled by the job on a pool thread, so an empty value after the await
  // means that `work` never delivered an answer.
  std::optional<CommandResult> result;
  // The job refers to `result` and `work` inside this coroutine's frame. Both must stay alive
  // until the job has ended, which is why `result` is read only after the await.
  std::move_only_function<void()> job = [&result, &work] { result.emplace(work()); };
  auto running = pool->run(std::move(job));
  co_await std::move(running);
  if (!result) co_return message_failure("the blocking task ended without a value");
  co_return std::move(*result);
}

// Wraps an answer that already exists as a task. The argument is computed before this is called,
// so the command's effect happens even if the task is never awaited.
TaskResult ready(CommandResult result) { co_return result; }

// What the commands read from the host is taken before their tasks start, so the tasks
// own everything they use.

TaskResult agent_install_task(const CommandHost& host, InstallBody body) {
  // Not a coroutine itself, so `host` is read during the call and the reference is not kept. The
  // lambda owns the finished context and a plain function pointer, and only `body` runs on the
  // pool.
  auto work = [context = install_context(host), body]() -> CommandResult {
    auto answer = body(context);
    if (!answer) return message_failure(std::move(answer.error()));
    return std::move(*answer);
  };
  return on_blocking_pool(blocking_pool(host), std::move(work));
}

// ----- The app log ----------------------------------------------------------------------

TaskResult app_log_tail_task(const CommandHost& host) {
  // This function is not a coroutine, so early failures have to be wrapped with `ready` to become
  // tasks.
  if (!host.app) return ready(state_missing("the application"));
  auto data = host.app->data_dir();
  if (!data) return ready(message_failure(std::move(data.error())));
  // Must name the same file that `install_desktop_log` opens: both use `log_folder` and the
  // product name. A data folder `/d` and the product name `Zelto` give `/d/logs/Zelto.log`. The
  // suffix is appended as text, so a dot in the product name is kept.
  const std::filesystem::path file = log_folder(*data) / (host.app->config().product_name + ".log");
  auto work = [file]() -> CommandResult {
    // The log gathers records in memory; the page must see the latest ones too.
    flush_desktop_log();
    auto tail = lib::log_tail_body(file);
    if (!tail) return message_failure(std::move(tail.error()));
    return boost::json::value(boost::json::string(*tail));
  };
  return on_blocking_pool(blocking_pool(host), std::move(work));
}

// ----- The mail sources -----------------------------------------------------------------

std::shared_ptr<sources::SourcesApp> managed_sources(const CommandHost& host) {
  // May be null; the callers hand the null on to the sources commands and do not check it here.
  return host.states->try_get<sources::SourcesApp>();
}

TaskResult sources_register_task(std::shared_ptr<sources::SourcesApp> app, std::string kind,
                                 std::optional<std::uint32_t> lookback_days, std::optional<std::string> user_name) {
  // Widened from 32 unsigned to 64 signed bits, so the largest input, 4294967295, stays positive.
  // An absent value stays absent and does not become 0.
  std::optional<std::int64_t> requested;
  if (lookback_days) requested = *lookback_days;
  auto registering = sources::sources_register(std::move(app), std::move(kind), requested, std::move(user_name));
  co_return co_await std::move(registering);
}

TaskResult sources_forget_task(std::shared_ptr<sources::SourcesApp> app, std::string id) {
  auto forgetting = sources::sources_forget(std::move(app), std::move(id));
  co_return co_await std::move(forgetting);
}


}  // namespace

CommandHost command_host(const webshell::App& app) {
  // The aliasing pointer keeps the application (and so its registry) alive.
  auto held = std::make_shared<const webshell::App>(app);
  CommandHost host;
  host.states = std::shared_ptr<const webshell::StateRegistry>(held, &held->states());
  host.app = app;
  host.identifier = app.config().identifier;
  // A resource folder that cannot be found is not an error here: the host is still made and
  // `resource_folder` keeps its default.
  if (auto folder = app.resource_dir()) host.resource_folder = std::move(*folder);
  return host;
}

// The entries capture nothing and look their states up on each call, so a state registered after
// this table was built is found by the next call.
LaterCommandBodies later_command_bodies() {
  LaterCommandBodies bodies;
  bodies.agent_install_claude_desktop = [](const CommandHost& host) {
    return agent_install_task(host, agent::agent_install_claude_desktop);
  };
  bodies.agent_install_codex = [](const CommandHost& host) { return agent_install_task(host, agent::agent_install_codex); };
  bodies.agent_save_mcpb = [](const CommandHost& host) { return agent_install_task(host, agent::agent_save_mcpb); };
  bodies.agent_set_enabled = [](const CommandHost& host, bool enabled) {
    return agent_set_enabled_task(managed_agent_app(host), enabled);
  };
  bodies.agent_status = [](const CommandHost& host) { return agent_status_task(managed_agent_app(host)); };
  bodies.app_log_tail = app_log_tail_task;
  bodies.sources_cancel = [](const CommandHost& host, std::string id) {
    // The cancel runs right here, before the task is returned. The temporary shared pointer lives
    // to the end of this statement, so the raw pointer taken from it stays valid throughout the
    // call.
    return ready(sources::sources_cancel(managed_sources(host).get(), id));
  };
  bodies.sources_forget = [](const CommandHost& host, std::string id) {
    return sources_forget_task(managed_sources(host), std::move(id));
  };
  bodies.sources_register = [](const CommandHost& host, std::string kind, std::optional<std::uint32_t> lookback_days,
                               std::optional<std::string> user_name) {
    return sources_register_task(managed_sources(host), std::move(kind), lookback_days, std::move(user_name));
  };
  bodies.sources_sync = [](const CommandHost& host, std::string id, std::string reason,
                           const boost::json::value* projects) {
    // Called at once, like the cancel above. `projects` is borrowed from the caller, so it must
    // not be carried into a task that could run after the page's arguments are gone.
    return ready(sources::sources_sync(managed_sources(host).get(), id, reason, projects));
  };

  // The login entry is named after the application's product name, so both need it.
  bodies.autostart_set = [](const CommandHost& host, bool enabled) -> CommandResult {
    if (!host.app) return state_missing("the application");
    return autostart::autostart_set(desktop_autostart_host(*host.app), enabled);
  };
  bodies.autostart_status = [](const CommandHost& host) -> CommandResult {
    if (!host.app) return state_missing("the application");
    return autostart::autostart_status_body(desktop_autostart_host(*host.app));
  };
  bodies.channel_status = [](const CommandHost& host) -> CommandResult {
    // A null pointer is passed on when no push channel is managed, and the callee answers for that
    // case too.
    return channel::channel_status_json(host.states->try_get<channel::PushChannelState>().get());
  };
  bodies.sources_state = [](const CommandHost& host) { return sources::sources_state(managed_sources(host).get()); };
  bodies.updater_install = [](const CommandHost& host) -> CommandResult {
    return updater::updater_install_command(host.states->try_get<world::ContextState>().get(),
                                            host.states->try_get<updater::UpdaterControl>());
  };
  bodies.updater_restart = [](const CommandHost& host) -> CommandResult {
    // Without an application, empty restart seams are passed and the command still runs, so the
    // updater code decides the answer.
    return updater::updater_restart_command(host.states->try_get<world::ContextState>().get(),
                                            host.states->try_get<updater::UpdaterControl>(),
                                            host.app ? desktop_restart_seams(*host.app) : updater::RestartSeams{});
  };
  bodies.updater_state = [](const CommandHost& host) -> CommandResult {
    return updater::updater_state_command(host.states->try_get<world::ContextState>().get(),
                                          host.states->try_get<updater::UpdaterControl>());
  };
  return bodies;
}

boost::json::value context_get_body(const CommandHost& host) {
  // The shared pointer is held until the description is built, so the registered record cannot
  // disappear while it is being read.
  const auto registered = host.states->try_get<world::ContextState>();
  const world::ContextState own = world::ContextState::own();
  return world::describe_context(registered ? *registered : own, lib::is_production_identifier(host.identifier));
}

// Only formats text and does not check the name: `debug_force_panic` gives "debug_force_panic
// works in development builds only".
std::string debug_refusal_text(std::string_view command) {
  std::string text(command);
  text += " works in development builds only";
  return text;
}

}  // namespace zelto::shell
