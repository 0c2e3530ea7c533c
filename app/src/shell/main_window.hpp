#pragma once
// The program's one window, the main window, which shows the web page: built at setup
// (or at the first show when the program started hidden), shown and hidden into the
// tray, kept off the taskbar while it lives in the tray. A click on its close button
// hides it; the program runs on. On a desktop that shows no tray the window is minimised
// instead, so that its task-list entry still brings it back. Also the one way a URL
// reaches the desktop's browser.
//
// Every function may be called from any thread; the window operations run on the main
// thread (the shell carries them there).

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "app/src/context/command_error.hpp"
#include "app/src/webshell/app.hpp"

namespace zelto::shell {

using webshell::App;

inline constexpr std::string_view kMainWindowLabel = "main";
inline constexpr std::string_view kSimulatedMainWindowLabel = "main-sim";
inline constexpr webshell::Size kMainWindowSize{1200, 820};
inline constexpr webshell::Size kMainWindowMinSize{940, 600};

/// The kinds the telemetry client is told: shown, hidden, focus (+ 256 when focused).
inline constexpr std::uint32_t kWindowShown = 0;
inline constexpr std::uint32_t kWindowHidden = 1;
inline constexpr std::uint32_t kWindowFocus = 2;

/// "main" for the own data or when no context record is registered, else "main-sim".
std::string main_window_label(const App& app);

/// The window's settings: the label, the page "index.html", the program's title
/// (`app_title` of the identifier, the product name and the registered context), the
/// inner size 1200 x 820 and the minimum 940 x 600.
webshell::WindowConfig main_window_config(const App& app);

/// Creates the main window, then attaches the watch of its web content process and the
/// window's event handler; answers the window or the shell's error.
std::expected<webshell::Window, std::string> build_main_window(const App& app);

/// The existing main window, else a new one; after a failed build it looks the label up
/// once more (a concurrent show may have built it meanwhile), and only then logs "the
/// main window did not open: <error>" and answers none.
std::optional<webshell::Window> main_window_or_build(const App& app);

/// Brings the main window to the person: tells the tray, puts the window on the taskbar
/// and presents it. A window that does not exist yet is built by a task on the program's
/// runtime, never inside the caller. Returns at once from any thread.
void show_main_window(const App& app);

/// Shows, un-minimises and focuses `window`, reports it shown, and asks for the person's
/// attention; each failure is dropped.
void present_main_window(const App& app, const webshell::Window& window);

/// Hides the main window when it exists and reports it hidden either way.
void hide_main_window(const App& app);

/// Puts the window away with the program running on: with a tray on the desktop hidden
/// into it (`hide_main_window`, then `set_main_window_in_tray` with true); without one,
/// where a hidden window could not be brought back, minimised with its taskbar entry
/// kept, and reported hidden all the same.
void hide_main_window_into_tray(const App& app);

/// The main window of a start in the tray: none is built while the desktop shows a tray
/// (`set_main_window_in_tray` with true); without one it is built and shown minimised.
/// Answers the shell's error of the build.
std::expected<void, std::string> start_main_window_in_tray(const App& app);

/// In the tray, a window that is not visible leaves the taskbar (a visible one keeps its
/// entry); out of the tray it is on the taskbar. Nothing for a window that does not exist.
void set_main_window_in_tray(const App& app, bool in_tray);

/// The window's events: a close request is cancelled and the window put away
/// (`hide_main_window_into_tray`); focus changes and resizes go to the telemetry client.
void on_main_window_event(const App& app, const webshell::WindowEvent& event);

/// Hands an https URL to the desktop's browser: the network's refusal when the context
/// switches it off; the message "refused: only https URLs may be opened" for a URL that
/// does not begin with "https://" exactly; the opener's failure as a message.
std::expected<void, context::CommandError> open_external_url(const App& app, std::string_view url);

/// The page's links out of its window: an https link that asks for a new window goes
/// through `open_external_url`, a mail or telephone link to the desktop's URL opener (the
/// steps' `open_url`); a refusal or failure is logged ("the link <url> was not opened:
/// <error>").
void plug_page_links(webshell::AppBuilder& builder);

}  // namespace zelto::shell
