#pragma once
// The tray as the program holds it: its setup among the application's managed states,
// and the operations the rest of the program calls with the application (each does
// nothing when the tray was not set up): the update offer and the updater's menu
// actions, the window-shown note, the workspace-ready hint, and the sink the sources'
// tray feed hands each list of sources to.

#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/any_io_executor.hpp>

#include "app/src/lib/tray_status_sink.hpp"
#include "app/src/tray/tray_state.hpp"
#include "app/src/tray/tray_view.hpp"
#include "app/src/webshell/app.hpp"

namespace zelto::tray {

inline constexpr std::string_view kTrayIconId = "zelto";

using TrayBackendFactory = std::function<std::expected<std::shared_ptr<TrayBackend>, std::string>(const TrayIconSpec& spec)>;

struct TraySetup {
  TrayActions actions;
  /// Makes the icon; none: the desktop's (`create_desktop_tray`).
  TrayBackendFactory make_icon;
  /// Carries applies to the main thread; none: the application's `run_on_main`.
  MainThreadPoster post_to_main;
  /// Where the animation runs; none: the figure stays on frame 0.
  std::optional<boost::asio::any_io_executor> executor;
  /// The desktop's animation setting; none: `desktop_animations_off`.
  std::function<bool()> animations_off;
};

/// The program's title as the windows show it (`app_title` of the configuration and the
/// registered context).
std::string tray_program_title(const webshell::App& app);

/// Decodes the frames, starts the watch of the desktop's tray (`tray_desktop_shows_tray`),
/// makes the icon "zelto" (frame 0, tooltip = the program title, menu "Show", "Quit")
/// and registers the tray's state. A frame that does not decode or
/// an icon that cannot be built is the error. Main thread, once.
std::expected<void, std::string> tray_setup(const webshell::App& app, TraySetup setup);

/// Whether the desktop shows the tray now: a status notifier watcher owns its name on the
/// session bus (followed on the main loop from the tray's setup on). False before the
/// setup: no icon is seen then.
bool tray_desktop_shows_tray(const webshell::App& app);

/// Removes what the tray wrote to disk for this process (the fallback icon's frame
/// files), for an end that runs no destructor: a terminating signal. Main thread.
void tray_remove_frame_files();

/// The registered state, or null.
std::shared_ptr<TrayState> managed_tray(const webshell::App& app);

void tray_request_refresh(const webshell::App& app);
/// The updater host sets the offer after each state it publishes: restart,
/// install or none. A changed offer rebuilds the menu.
void tray_set_update_offer(const webshell::App& app, UpdateOffer offer);
/// Wires the menu's "Install update" and "Restart to update" to the updater.
void tray_set_update_actions(const webshell::App& app, TrayUpdateActions actions);
void tray_apply_view(const webshell::App& app, const TrayView& view);

/// False once the window was shown since the last build began; else whether the state
/// database holds ("onboarding","pendingReveal") = true (false without one).
bool tray_reveal_pending(const webshell::App& app);

/// The main window is being shown: the workspace-ready hint ends, and the view is made
/// again from the runner's sources with the program title (a refresh alone without a runner).
void tray_note_window_shown(const webshell::App& app);

/// What the sources' tray feed applies each list through: the view with the product
/// name ("Zelto" when the configuration has none) as its title. Null without a tray.
std::shared_ptr<lib::TrayStatusSink> tray_status_sink(const webshell::App& app);

}  // namespace zelto::tray
