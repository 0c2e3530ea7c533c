/*
 * Connects the application's managed states to the telemetry code, from setup through window
 * events and background work to shutdown. Setup has to come first: the event, check, task and
 * reset calls look up the state it registers and do nothing when it is absent. The check and the
 * task also need the program's runtime among the states. Shutdown has no application to ask, so it
 * reaches the state through a static slot guarded by a mutex.
 */
#include "app/src/shell/telemetry_tasks.hpp"

#include <gtk/gtk.h>

#include <mutex>
#include <optional>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "app/src/shell/main_window.hpp"
#include "app/src/shell/program_runtime.hpp"
#include "app/src/telemetry/analytics.hpp"
#include "app/src/telemetry/error_reports.hpp"
#include "app/src/telemetry/run_telemetry.hpp"
#include "app/src/telemetry/telemetry_state.hpp"
#include "app/src/telemetry/window_check.hpp"
#include "app/src/telemetry/window_events.hpp"
#include "connectors/runner/runner.hpp"

namespace zelto::shell {

namespace {

// The quit path holds no application handle, so the setup also keeps the registered
// state here for the shutdown.
struct StopSlot {
  std::mutex mutex;
  // Weak, so this static does not keep the state alive; once the state is gone, `telemetry_stop`
  // finds nothing and returns.
  std::weak_ptr<telemetry::TelemetryState> state;
};

StopSlot& stop_slot() {
  static StopSlot slot;
  return slot;
}

}  // namespace

std::optional<telemetry::WindowState> read_main_window_state(const webshell::App& app) {
  const std::string label = main_window_label(app);
  // GTK must be used from the main thread, so the whole reading happens there and only the
  // finished record comes back.
  auto answer = app.call_on_main([&]() -> std::optional<telemetry::WindowState> {
    auto window = app.get_window(label);
    if (!window) return std::nullopt;
    telemetry::WindowState state;
    auto* widget = static_cast<GtkWidget*>(window->native_window());
    // A window without a native widget answers the record's defaults, while a missing window
    // answers nothing.
    if (widget == nullptr) return state;
    state.visible = gtk_widget_get_visible(widget) != FALSE;
    // A widget that is not yet realized has no GdkWindow; `minimised` then keeps its default.
    if (GdkWindow* surface = gtk_widget_get_window(widget)) {
      state.minimised = (gdk_window_get_state(surface) & GDK_WINDOW_STATE_ICONIFIED) != 0;
    }
    return state;
  });
  // Two failures end up the same for the caller: the call never ran on the main thread (here), or
  // it ran and found no window (the inner value).
  if (!answer) return std::nullopt;
  return *answer;
}

std::shared_ptr<lib::LogHook> telemetry_log_hook(const webshell::App&) {
  return std::make_shared<telemetry::TelemetryLogHook>();
}

void telemetry_setup(const webshell::App& app, bool enabled, bool started_hidden) {
  std::shared_ptr<telemetry::TelemetryState> state;
  if (enabled) {
    telemetry::TelemetrySetupInputs inputs;
    if (auto folder = app.resource_dir()) inputs.resource_folder = std::move(*folder);
    inputs.data_folder = app.data_dir();
    inputs.started_hidden = started_hidden;
    // The hook owns a copy of `app`, so it does not depend on this function's reference. Once it
    // has registered the relay, the envelope and breadcrumb commands start handing their data to
    // the telemetry client.
    inputs.register_report_plugin = [app]() -> std::expected<void, std::string> {
      if (!app.manage(std::make_shared<PageReportRelay>())) {
        return std::unexpected(std::string("the report plug-in \"sentry\" is registered already"));
      }
      return {};
    };
    state = telemetry::telemetry_setup(std::move(inputs));
  } else {
    // Disabled telemetry still gets a state, so later lookups find one.
    state = std::make_shared<telemetry::TelemetryState>();
    state->started_hidden = started_hidden;
  }
  app.manage<telemetry::WebViewEndReporter>(std::make_shared<telemetry::CapturedWebViewEnds>());
  // When a state is registered already, the slot is left alone, so shutdown keeps acting on the
  // same state that the lookups return.
  if (!app.manage(state)) return;
  const std::lock_guard lock(stop_slot().mutex);
  stop_slot().state = state;
}

void telemetry_window_event(const webshell::App& app, std::uint32_t event) {
  if (auto state = app.states().try_get<telemetry::TelemetryState>()) telemetry::telemetry_window_event(*state, event);
}

void schedule_window_check(const webshell::App& app) {
  auto state = app.states().try_get<telemetry::TelemetryState>();
  auto runtime = app.states().try_get<ProgramRuntime>();
  if (!state || !runtime) return;
  telemetry::WindowCheck check;
  check.activity = state->window_check_generation;
  // Both callbacks hold copies of `app`, because they may run after this function has returned.
  check.read_main_window = [app] { return read_main_window_state(app); };
  check.report = [app](std::uint32_t event) { telemetry_window_event(app, event); };
  check.clock = runner::system_clock();
  telemetry::schedule_window_check(check, runtime->executor);
}

void spawn_telemetry_task(const webshell::App& app) {
  auto runner = app.states().try_get<runner::Runner>();
  auto runtime = app.states().try_get<ProgramRuntime>();
  auto state = app.states().try_get<telemetry::TelemetryState>();
  if (!runner || !runtime || !state) return;
  // The weak pointer lets the task reach the runner without owning it.
  auto task = telemetry::telemetry_sources_task(runner->subscribe(), std::weak_ptr<const runner::Runner>(runner),
                                                state->context, telemetry::analytics_client());
  // Detached means nobody waits for the task, and an exception leaving it is discarded.
  boost::asio::co_spawn(runtime->executor, std::move(task), boost::asio::detached);
}

void reset_telemetry_token(const webshell::App& app) {
  if (auto state = app.states().try_get<telemetry::TelemetryState>()) telemetry::reset_telemetry_token(*state);
}

void telemetry_stop() {
  std::shared_ptr<telemetry::TelemetryState> state;
  {
    // The lock covers just the copying of the pointer. Shutdown runs after the unlock, with the
    // strong pointer keeping the state alive until it is done.
    const std::lock_guard lock(stop_slot().mutex);
    state = stop_slot().state.lock();
  }
  if (state) telemetry::telemetry_shutdown(*state);
}

}  // namespace zelto::shell
