/*
 * Fills an updater setup from the application's managed states, release version and plugin
 * configuration, and hands it to the updater together with closures that build the host and spawn
 * the engine. The closures capture what they need by value, so it stays available after the setup
 * step returns. The control that comes back is held by the tray's install action, while the tray's
 * restart action builds new restart seams each time it runs.
 */
#include "app/src/shell/desktop_updater.hpp"

#include <memory>
#include <string>
#include <utility>

#include <boost/json/object.hpp>

#include "app/src/lib/event_sink.hpp"
#include "app/src/lib/version.hpp"
#include "app/src/shell/app_link.hpp"
#include "app/src/shell/desktop_sign_in.hpp"
#include "app/src/shell/desktop_steps.hpp"
#include "app/src/shell/program_runtime.hpp"
#include "app/src/shell/quit_question.hpp"
#include "app/src/shell/shell_interfaces.hpp"
#include "app/src/tray/tray_app.hpp"
#include "app/src/updater/updater_host.hpp"
#include "app/src/updater/updater_setup.hpp"
#include "app/src/webui/app_configuration.hpp"
#include "connectors/runner/runner.hpp"
#include "kl/core/trace.hpp"

namespace zelto::shell {

namespace {

// The configuration's "plugins" object, as the setup kept it.
boost::json::object configured_plugin_object(const webshell::App& app) {
  boost::json::object plugins;
  // Without a managed ConfiguredPlugins the object stays empty, and the setup below goes on with
  // empty plugin settings.
  if (auto configured = app.states().try_get<ConfiguredPlugins>()) {
    for (const auto& [name, settings] : configured->settings) plugins[name] = settings;
  }
  return plugins;
}

}  // namespace

updater::RestartSeams desktop_restart_seams(const webshell::App& app) {
  updater::RestartSeams seams;
  seams.latest_run_reason = [app] { return desktop_steps(app).latest_run_reason(app); };
  // The dialog is built when the question is asked and lasts only for that one call.
  seams.confirm_quit_during_first_build = [app] {
    ShellButtonDialog dialog(app_link(app));
    return confirm_quit_during_first_build(dialog);
  };
  // The shell's one restart: the loop ends, then the program is executed anew; the run
  // events let the restart code through unasked (the question came first, here).
  seams.restart = [app] { app.restart(); };
  return seams;
}

void desktop_updater_setup(const webshell::App& app) {
  const boost::json::object plugins = configured_plugin_object(app);
  webui::ConfigRecord record;
  record.plugins = plugins;
  // May be null: the host then keeps its default blocking option, and the spawn closure logs an
  // error and starts no engine.
  const auto runtime = app.states().try_get<ProgramRuntime>();
  const auto running = updater::parse_version_text(lib::kReleaseVersion);

  updater::UpdaterSetup setup;
  setup.keep_control = [app](std::shared_ptr<updater::UpdaterControl> control) { app.manage(std::move(control)); };
  setup.configured_endpoint = webui::updater_endpoint(record);
  setup.app_data_dir = app.data_dir();
  setup.runner = app.states().try_get<runner::Runner>();
  setup.files = ovik_kl::core::fsl::posix_file_ops();
  setup.clock = runner::system_clock();
  // A release version that does not parse falls back to a default Version instead of stopping the
  // setup.
  setup.running = running.value_or(updater::Version{});
  // The capture copies setup.running, so that field has to be set before this closure is made.
  setup.make_host = [app, plugins, runtime, running_version = setup.running](
                        const std::string& endpoint, const std::filesystem::path& policy_path,
                        std::shared_ptr<updater::UpdaterControl> control) -> std::shared_ptr<updater::UpdaterHost> {
    updater::UpdaterHostOptions options;
    options.facility.endpoint = endpoint;
    options.policy_path = policy_path.string();
    options.control = std::move(control);
    options.events = app.states().try_get<lib::EventSink>();
    options.set_tray_offer = [app](tray::UpdateOffer offer) { tray::tray_set_update_offer(app, offer); };
    options.restart = [app] { app.restart(); };
    options.facility.settings = updater::facility_settings(plugins);
    options.facility.running = running_version;
    options.facility.appimage_path = updater::appimage_from_environment();
    if (runtime) options.blocking = runtime->blocking;
    return updater::make_updater_host(std::move(options));
  };
  setup.spawn = [runtime](updater::UpdaterContext context) {
    if (!runtime) {
      ovik_kl::tracing_logger(updater::kUpdaterLogTarget)
          ->error("updater: the program has no asynchronous runtime; the engine does not run");
      return;
    }
    updater::spawn_updater_engine(runtime->executor, std::move(context));
  };

  // The setup is moved from here and must not be read afterwards. The tray is wired last because
  // its install action captures the control this call returns.
  std::shared_ptr<updater::UpdaterControl> control = updater::updater_setup(std::move(setup));
  tray::tray_set_update_actions(
      app, tray::TrayUpdateActions{[control] { updater::install_update_from_tray(control.get()); },
                                   [app] { updater::restart_into_update(desktop_restart_seams(app)); }});
}

}  // namespace zelto::shell
