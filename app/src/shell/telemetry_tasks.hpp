#pragma once
// The desktop program's telemetry steps: the log hook, the setup that registers the one
// `telemetry::TelemetryState` (with the page's report relay and the report of ended web
// content processes), the window events and window checks, the task that follows the
// source runner, and the shutdown at exit.

#include <cstdint>
#include <memory>
#include <optional>

#include "app/src/lib/log_hook_sink.hpp"
#include "app/src/telemetry/window_check.hpp"
#include "app/src/webshell/app.hpp"

namespace zelto::shell {

/// Marks that the page's report plug-in is registered: the router hands the page's
/// envelopes and breadcrumbs to the telemetry client only while it is managed.
struct PageReportRelay {};

/// The telemetry client's hook in front of the program's log.
std::shared_ptr<lib::LogHook> telemetry_log_hook(const webshell::App& app);

/// Runs `telemetry::telemetry_setup` over the program's configuration, environment and
/// data folder, and registers its state (the first registered state stays). With
/// `enabled` false the client is not started; the state is registered all the same.
void telemetry_setup(const webshell::App& app, bool enabled, bool started_hidden);

/// `telemetry::telemetry_window_event` on the registered state; nothing without one.
void telemetry_window_event(const webshell::App& app, std::uint32_t event);

/// The main window's visibility and minimised state (GTK's iconified flag), each none
/// when it cannot be read; none without a main window. Waits for the main thread.
std::optional<telemetry::WindowState> read_main_window_state(const webshell::App& app);

/// Schedules the main window's state check on the program's runtime; nothing without a
/// registered state or a runtime.
void schedule_window_check(const webshell::App& app);

/// Starts the task on the program's runtime over the managed runner and the registered
/// state's context, sending its events through the program's analytics client. Without
/// a runner, a runtime or a state nothing starts.
void spawn_telemetry_task(const webshell::App& app);

/// Resets the upload token of the registered state, if any.
void reset_telemetry_token(const webshell::App& app);

/// Shuts the client of the state registered by `telemetry_setup` down; a second call
/// does nothing.
void telemetry_stop();

}  // namespace zelto::shell
