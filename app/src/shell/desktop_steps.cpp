#include "app/src/shell/desktop_steps.hpp"

#include <unistd.h>

#include <string_view>
#include <utility>

#include "app/src/account/before_window.hpp"
#include "app/src/agent/agent_state.hpp"
#include "app/src/agent/stdio_bridge.hpp"
#include "app/src/agent/tools/agent_tools.hpp"
#include "app/src/agent/tools/tool_router.hpp"
#include "app/src/auth/deep_link_scheme.hpp"
#include "app/src/account/stored_session.hpp"
#include "app/src/bin/zelto/account/identity.hpp"
#include "app/src/context/context_lock.hpp"
#include "app/src/deep_link/deep_link.hpp"
#include "app/src/deep_link/single_instance.hpp"
#include "app/src/kl/kl_app.hpp"
#include "app/src/kl/kl_stop.hpp"
#include "app/src/lib/env_text.hpp"
#include "app/src/lib/event_sink.hpp"
#include "app/src/secrets/secret_reader.hpp"
#include "app/src/secrets/secret_store.hpp"
#include "app/src/shell/desktop_autostart.hpp"
#include "app/src/shell/desktop_mail_tasks.hpp"
#include "app/src/shell/desktop_sign_in.hpp"
#include "app/src/shell/desktop_sources.hpp"
#include "app/src/shell/desktop_updater.hpp"
#include "app/src/shell/main_window.hpp"
#include "app/src/shell/page_context.hpp"
#include "app/src/shell/program_runtime.hpp"
#include "app/src/shell/telemetry_tasks.hpp"
#include "app/src/shell/url_opener.hpp"
#include "app/src/shell/web_content_watch.hpp"
#include "app/src/store/state_db.hpp"
#include "app/src/tray/tray_app.hpp"
#include "app/src/webshell/app_paths.hpp"
#include "app/src/webui/app_context.hpp"
#include "app/src/world/context_state.hpp"
#include "connectors/runner/runner.hpp"
#include "kl/runtime/runtime.hpp"
#include "tellvane/client/src/client_start.hpp"

namespace zelto::shell {

namespace {

constexpr std::string_view kNoRuntime = "the program has no asynchronous runtime";

// A plug-in that only holds its part's place in the shell's registration order: the part
// itself is set up and reached another way, so this one's setup does nothing and it sees
// no run event. Only the shell's log names it.
class OrderOnlyPlugin final : public webshell::Plugin {
 public:
  explicit OrderOnlyPlugin(std::string name) : name_(std::move(name)) {}
  std::string name() const override { return name_; }
  std::expected<void, std::string> setup(const App&) override { return {}; }

 private:
  std::string name_;
};

// The configuration's desktop deep-link scheme ("zelto"), as the entry registered it.
std::vector<std::string> configured_deep_link_schemes(const App& app) {
  auto plugins = app.states().try_get<ConfiguredPlugins>();
  if (!plugins) return {};
  auto scheme = auth::desktop_deep_link_scheme(plugins->settings);
  if (!scheme) return {};
  return {std::move(*scheme)};
}

// Deep links; the scheme's registration inside an AppImage runs on the blocking pool.
void setup_deep_links(const App& app) {
  deep_link::DeepLinkSeams seams;
  if (auto runtime = app.states().try_get<ProgramRuntime>(); runtime && runtime->blocking) {
    seams.start_task = [pool = runtime->blocking](std::move_only_function<void()> work) { pool->post(std::move(work)); };
  }
  deep_link::deep_link_setup(app, std::move(seams));
}

// The shell's plug-ins in their registration order. Four parts are reached without a
// plug-in of their own, so their places are order-only: the opener is the table's
// `open_url` (the desktop's default handler); HTTP from the page is `webui::HttpPlugin`,
// a managed state the IPC dispatch hands the "plugin:http|" commands; notifications are
// `freedesktop_notifier`, which the briefing notice's step (`start_briefing_notice`)
// sets up; the updater is the setup's `updater_setup` step. The page's permissions are
// a fixed table of their own, never read from the registered plug-ins.
std::expected<std::vector<std::unique_ptr<webshell::Plugin>>, std::string> shell_plugins() {
  std::vector<std::unique_ptr<webshell::Plugin>> plugins;
  plugins.push_back(deep_link::single_instance_plugin());
  plugins.push_back(std::make_unique<OrderOnlyPlugin>("opener"));
  plugins.push_back(deep_link::deep_link_plugin(configured_deep_link_schemes));
  for (std::string_view name : {"http", "notification", "updater"}) {
    plugins.push_back(std::make_unique<OrderOnlyPlugin>(std::string(name)));
  }
  return plugins;
}

std::expected<void, std::string> prepare_knowledge_layer(const App& app, kl::KlApp& kl,
                                                         const std::optional<std::string>& cloud_address) {
  auto runtime = app.states().try_get<ProgramRuntime>();
  if (!runtime) return std::unexpected(std::string(kNoRuntime));
  kl::KlSeams seams;
  seams.executor = runtime->executor;
  seams.blocking = runtime->blocking;
  seams.secrets = secrets::process_secret_reader();
  seams.context = app.states().try_get<world::ContextState>();
  kl::kl_prepare(kl, cloud_address, std::move(seams));
  return {};
}

// Agent access over the program's runtime, knowledge layer, state database, secret
// store and page events; each connection gets the tool router over the program's tool
// bodies. Both the state and its application record become managed states: the
// account code and the agent commands find agent access through the record.
void setup_agent_access(const App& app, const std::filesystem::path& data_folder) {
  auto runtime = app.states().try_get<ProgramRuntime>();
  if (!runtime) return;
  agent::AgentApp agent;
  agent.executor = runtime->executor;
  agent.blocking = runtime->blocking;
  if (auto kl = app.states().try_get<kl::KlApp>()) agent.kl = *kl;
  agent.state_db = app.states().try_get<store::StateDb>();
  agent.secrets = secrets::process_secret_reader();
  agent.events = app.states().try_get<lib::EventSink>();
  agent.uid = static_cast<std::uint32_t>(::getuid());
  std::shared_ptr<agent::ToolBodies> bodies = agent::agent_tool_bodies(runtime->blocking);
  agent.tools = [bodies](std::shared_ptr<agent::AgentServerContext> context,
                         agent::StopSignal stop) -> std::shared_ptr<agent::ToolHandler> {
    return agent::tool_router(std::move(context), std::move(stop), bodies);
  };
  std::shared_ptr<agent::AgentState> state = agent::agent_setup(agent, data_folder);
  app.manage(std::move(state));
  app.manage(std::make_shared<agent::AgentApp>(std::move(agent)));
}

void spawn_stored_session_task(const App& app, const account::AccountApp& account) {
  if (auto runtime = app.states().try_get<ProgramRuntime>()) account::spawn_account_task(account, runtime->executor);
}

// The tray's "Show" brings the main window; its "Quit" is an exit request, which the
// program's quit guard questions during a first build. The figure moves on the runtime.
std::expected<void, std::string> setup_tray(const App& app) {
  tray::TraySetup setup;
  setup.actions.show_window = [app] { show_main_window(app); };
  setup.actions.quit = [app] { app.request_exit(0); };
  if (auto runtime = app.states().try_get<ProgramRuntime>()) setup.executor = runtime->executor;
  return tray::tray_setup(app, std::move(setup));
}

std::optional<runner::Reason> managed_runner_latest_reason(const App& app) {
  auto runner = app.states().try_get<runner::Runner>();
  if (!runner) return std::nullopt;
  auto latest = runner->latest_run_snapshot();
  if (!latest) return std::nullopt;
  return latest->second.reason;
}

void stop_managed_knowledge_layer(const App& app) {
  // Agent access first: its calls need the knowledge layer, and its listener takes its
  // socket file away as it ends.
  if (auto agent = app.states().try_get<agent::AgentApp>()) agent::agent_stop_at_quit(*agent);
  if (auto kl = app.states().try_get<kl::KlApp>()) kl::kl_stop_at_quit(*kl);
}

}  // namespace

DesktopSteps default_desktop_steps() {
  DesktopSteps steps;
  steps.run_crash_monitor_if_asked = [] { tellvane::run_crash_monitor_if_asked(); };
  steps.start_thread = [](pthread_t* thread, const pthread_attr_t* attributes, void* (*start)(void*), void* argument) {
    return pthread_create(thread, attributes, start, argument);
  };
  steps.generate_context = []() -> std::expected<GeneratedContext, std::string> {
    auto context = webui::generate_context(webui::embedded_web_assets(), webui::embedded_window_icon());
    if (!context) return std::unexpected(std::move(context.error()));
    const cli::AppIdentity identity = cli::development_identity();
    return GeneratedContext{identity.identifier, identity.product_name,
                            std::make_shared<const webui::AppContext>(std::move(*context))};
  };
  steps.check_page_command = [](const webui::AppContext& context, const webshell::PageCommand& command) {
    return check_page_command(context, command);
  };
  // The bridge finds the socket under the same data folder the program binds it in.
  steps.run_mcp_stdio_bridge = [](std::string_view identifier) {
    auto data_folder = webshell::app_data_dir(webshell::process_env(), identifier);
    return agent::run_mcp_stdio_bridge(lib::process_env(),
                                       data_folder ? std::optional(*data_folder) : std::nullopt, identifier);
  };
  steps.bind_secret_store = [](std::string_view identifier) { return secrets::bind_secret_store(identifier); };
  steps.plugins = shell_plugins;

  steps.telemetry_log_hook = telemetry_log_hook;
  steps.take_context_lock = [](const App&, const std::filesystem::path& folder,
                               std::chrono::milliseconds wait) -> std::expected<ContextLock, std::string> {
    auto held = context::take_context_lock(folder, wait);
    if (!held) return std::unexpected(std::move(held.error()));
    return ContextLock{held->fd};
  };
  steps.telemetry_setup = telemetry_setup;
  steps.kl_prepare = prepare_knowledge_layer;
  steps.open_account_before_window = [](const App&, const account::AccountApp& account) {
    account::open_account_before_window(account);
  };
  steps.tray_setup = setup_tray;
  steps.sources_setup = setup_desktop_sources;
  steps.spawn_telemetry_task = spawn_telemetry_task;
  steps.start_briefing_notice = desktop_briefing_notice_setup;
  steps.agent_access_setup = setup_agent_access;
  steps.updater_setup = desktop_updater_setup;
  steps.start_push_channel = desktop_push_channel_setup;
  steps.autostart_first_run_default = desktop_autostart_first_run_default;
  steps.deep_link_setup = setup_deep_links;
  steps.start_account_task = spawn_stored_session_task;

  steps.telemetry_window_event = telemetry_window_event;
  steps.telemetry_window_activity = schedule_window_check;
  steps.watch_web_content_process = watch_web_content_process;
  steps.tray_note_window_shown = [](const App& app) { tray::tray_note_window_shown(app); };
  steps.desktop_shows_tray = [](const App& app) { return tray::tray_desktop_shows_tray(app); };
  steps.open_url = open_with_default_handler;

  steps.latest_run_reason = managed_runner_latest_reason;
  steps.kl_stop_at_quit = stop_managed_knowledge_layer;
  steps.telemetry_stop = telemetry_stop;
  return steps;
}

const DesktopSteps& desktop_steps(const App& app) {
  auto steps = app.states().try_get<DesktopSteps>();
  if (!steps) ovik_kl::engine::fatal_fault("the desktop program's steps are not registered with the application");
  // The registry never lets a value go, so the table outlives this reference.
  return *steps;
}

}  // namespace zelto::shell
