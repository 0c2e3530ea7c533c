#include "app/src/shell/app_setup.hpp"

#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <optional>

#include "app/src/account/account_switch.hpp"
#include "app/src/context/context_choice.hpp"
#include "app/src/kl/kl_app.hpp"
#include "app/src/lib/gate_config.hpp"
#include "app/src/lib/production_identifier.hpp"
#include "app/src/shell/app_link.hpp"
#include "app/src/shell/desktop_account.hpp"
#include "app/src/shell/desktop_log.hpp"
#include "app/src/shell/desktop_sign_in.hpp"
#include "app/src/shell/desktop_steps.hpp"
#include "app/src/shell/dispatch.hpp"
#include "app/src/shell/main_window.hpp"
#include "app/src/shell/program_args.hpp"
#include "app/src/shell/shell_interfaces.hpp"
#include "app/src/shell/telemetry_commands.hpp"
#include "app/src/store/state_db.hpp"
#include "kl/core/trace.hpp"

namespace zelto::shell {

namespace {

constexpr std::string_view kDidNotStart = "Zelto did not start: ";

std::optional<std::filesystem::path> resource_folder(const webshell::App& app) {
  auto folder = app.resource_dir();
  if (!folder) return std::nullopt;
  return std::move(*folder);
}

}  // namespace

std::expected<void, std::string> app_setup(const webshell::App& app) {
  const DesktopSteps& steps = desktop_steps(app);
  const auto log = ovik_kl::tracing_logger(kShellLogTarget);
  manage_shell_interfaces(app);
  if (auto dispatch = app.states().try_get<DispatchTarget>()) dispatch->attach(app_link(app));

  // The log first, with the telemetry client's hook in front of it.
  {
    auto data = app.data_dir();
    std::optional<std::filesystem::path> data_folder;
    if (data) data_folder = std::move(*data);
    auto installed = install_desktop_log(data_folder, app.config().product_name, steps.telemetry_log_hook(app));
    if (!installed) return std::unexpected(std::move(installed.error()));
  }

  // The data context: always the user's own data.
  world::ContextState context = context::choose_context(lib::process_env());

  // The context lock, in a development build only.
  ContextLockState lock;
  if (!lib::is_production_identifier(app.config().identifier)) {
    auto data = app.data_dir();
    if (!data) return std::unexpected("app data dir: " + data.error());
    auto held = steps.take_context_lock(app, *data, kContextLockWait);
    if (!held) return std::unexpected(std::move(held.error()));
    lock.lock = *held;
  }

  // The lock and the context record, before any state that reads them.
  app.manage(std::make_shared<ContextLockState>(std::move(lock)));
  app.manage(std::make_shared<world::ContextState>(std::move(context)));

  // The account paths and the empty state-database holder.
  auto data = app.data_dir();
  if (!data) return std::unexpected("app data dir: " + data.error());
  auto config = app.config_dir();
  if (!config) return std::unexpected("app config dir: " + config.error());
  app.manage(std::make_shared<account::AccountState>(
      *data / "accounts", account::old_data::OldDataSource{*config / store::kStateDbFileName, *data / "kl"}));
  app.manage(std::make_shared<store::StateDb>());

  const bool hidden = started_hidden(app.config().args);

  steps.telemetry_setup(app, true, hidden);
  // The page's telemetry commands need the state even when the setup step registered
  // none (a test's recording step).
  if (!app.states().has<TelemetryState>()) app.manage(std::make_shared<TelemetryState>());

  // The knowledge layer's holder; without it the program runs on.
  auto kl = std::make_shared<kl::KlApp>();
  kl->events = app.states().try_get<lib::EventSink>();
  if (auto prepared = steps.kl_prepare(app, *kl, lib::cloud_auth_url(std::nullopt, resource_folder(app))); !prepared) {
    log->error("the knowledge layer did not open: {}", prepared.error());
  }
  if (kl->state) app.manage(kl->state);
  app.manage(kl);

  // The signed-in account, before any window shows.
  auto account = std::make_shared<account::AccountApp>(desktop_account_app(app, *kl));
  app.manage(account);
  steps.open_account_before_window(app, *account);

  if (auto tray = steps.tray_setup(app); !tray) return std::unexpected(std::move(tray.error()));

  // The connector layer; without it the program runs on.
  if (auto sources = steps.sources_setup(app); !sources) {
    log->error("the connector layer did not install: {}", sources.error());
  }

  steps.spawn_telemetry_task(app);
  steps.start_briefing_notice(app);

  // Agent access; without a data folder it stays off.
  if (auto agent_folder = app.data_dir(); agent_folder) {
    steps.agent_access_setup(app, *agent_folder);
  } else {
    log->warn("agent: no app-data dir, Agent access stays off ({})", agent_folder.error());
  }

  steps.updater_setup(app);
  steps.start_push_channel(app);
  steps.autostart_first_run_default(app);

  // The browser sign-in's view of the program, for the page's sign-in start. It keeps a
  // copy of the account view, so it is made once the sources have filled theirs in.
  app.manage(desktop_sign_in_app(app, *account));

  // The main window, unless the program starts in the tray.
  if (hidden) {
    if (auto started = start_main_window_in_tray(app); !started) return std::unexpected(std::move(started.error()));
  } else {
    auto window = build_main_window(app);
    if (!window) return std::unexpected(std::move(window.error()));
    steps.telemetry_window_event(app, kWindowShown);
  }

  // Deep links, then the account task last.
  steps.deep_link_setup(app);
  steps.start_account_task(app, *account);
  return {};
}

void report_setup_failure(const webshell::App& app, std::string_view error) {
  std::string sentence(kDidNotStart);
  sentence += error;
  ovik_kl::tracing_logger(kShellLogTarget)->error("{}", sentence);
  desktop_steps(app).telemetry_stop();
  flush_desktop_log();
  sentence += '\n';
  std::fflush(stdout);
  (void)!::write(STDERR_FILENO, sentence.data(), sentence.size());
  // No static destructor runs while the shell and its threads still hold the program.
  ::_exit(1);
}

}  // namespace zelto::shell
