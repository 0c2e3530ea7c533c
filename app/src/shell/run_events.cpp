/*
 * Lets an exit go ahead or cancels it, and runs the shutdown steps for the first one that goes
 * through. Both event branches end in the same clean-up, so the caller must pass the same flag
 * each time. A cancelled exit returns before the flag is touched, which leaves the clean-up for a
 * later exit.
 */
#include "app/src/shell/run_events.hpp"

#include "app/src/shell/app_link.hpp"
#include "app/src/shell/desktop_steps.hpp"
#include "app/src/shell/main_window.hpp"
#include "app/src/shell/quit_question.hpp"
#include "app/src/shell/shell_interfaces.hpp"

namespace zelto::shell {

namespace {

bool first_build_running(const webshell::App& app) {
  const auto reason = desktop_steps(app).latest_run_reason(app);
  return reason == runner::Reason::first_build || reason == runner::Reason::retry;
}

void quit_cleanup(const webshell::App& app, QuitCleanupFlag& cleaned_up) {
  // The exchange sets the flag and reads its old value in one step, so a second caller returns
  // here even if it arrives while the first is still stopping things.
  if (cleaned_up.exchange(true)) return;
  const DesktopSteps& steps = desktop_steps(app);
  steps.kl_stop_at_quit(app);
  steps.telemetry_stop();
}

}  // namespace

void on_run_event(const webshell::App& app, const webshell::RunEvent& event, QuitCleanupFlag& cleaned_up) {
  if (const auto* request = std::get_if<webshell::run_event::ExitRequested>(&event)) {
    const bool restart = request->code == webshell::kRestartExitCode;
    if (!restart && first_build_running(app)) {
      ShellButtonDialog dialog(app_link(app));
      if (!confirm_quit_during_first_build(dialog)) {
        hide_main_window_into_tray(app);
        request->api.prevent_exit();
        return;
      }
    }
    quit_cleanup(app, cleaned_up);
  } else if (std::holds_alternative<webshell::run_event::Exit>(event)) {
    quit_cleanup(app, cleaned_up);
  }
}

}  // namespace zelto::shell
