#pragma once
// What window tests check of a real window, read where the desktop reads it (GTK's
// state, the GDK window, the X11 properties the window manager would see), the
// screenshot of the virtual screen, and a test run of an application's event loop.

#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "app/src/webshell/app.hpp"

namespace zelto::webshell::testing {

struct WindowFacts {
  /// GTK's visible flag, and whether GDK has the window mapped on the screen.
  bool visible = false;
  bool mapped = false;
  /// GTK's skip-taskbar hint, and _NET_WM_STATE_SKIP_TASKBAR in the window's
  /// _NET_WM_STATE as last mapped (none before the window was realized).
  bool skip_taskbar_hint = false;
  std::optional<bool> net_wm_skip_taskbar;
  bool urgency_hint = false;
  /// The GDK window's size once realized, else GTK's default size.
  Size inner_size;
  /// WM_NORMAL_HINTS' minimum size, when the window has it.
  std::optional<Size> min_size;
  std::string title;
};

/// The facts of the window `label` (read on the main thread; any thread may ask).
std::expected<WindowFacts, std::string> window_facts(const App& app, std::string_view label);

/// Main thread: saves the whole screen (the root window) as a PNG file.
std::expected<void, std::string> save_screenshot_png(const std::filesystem::path& path);

/// Main thread: runs `body` in the top frame of `window`'s page as the body of an async
/// function (so it may `await`; `return` gives the result) and turns the loop until it
/// settles, at most `limit`. Answers the JSON text of the awaited result ("undefined" for
/// none), or the message of what it threw (or of the time running out).
std::expected<std::string, std::string> page_json(const Window& window, std::string_view body,
                                                  std::chrono::milliseconds limit = std::chrono::seconds(20));

/// Main thread: runs the default main context until `done` answers true or `limit`
/// passes; answers whether `done` did. Lets a test wait for the page inside its body.
bool pump_until(const std::function<bool()>& done, std::chrono::milliseconds limit = std::chrono::seconds(20));

/// Main thread: lets the main context run for `span` (queued work, redraws).
void pump_for(std::chrono::milliseconds span);

/// Runs `app`'s event loop with `body` started on the main thread from inside the loop;
/// the body ends the run with app.request_exit. After `limit` the run fails the test and
/// is ended with code 99. Answers run()'s exit code. `on_event` sees every run event.
int run_test_app(App& app, const std::function<void(const App&)>& body,
                 std::chrono::milliseconds limit = std::chrono::seconds(60), RunEventHandler on_event = nullptr);

}  // namespace zelto::webshell::testing
