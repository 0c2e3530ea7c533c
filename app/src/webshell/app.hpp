#pragma once
// The web-view application shell: the builder with its plug-ins and setup hook, the
// application handle, the GTK event loop on the main thread with its run events, the
// crossing to the main thread, exit and restart, windows by label, events to the page
// and the program's folders.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <typeindex>
#include <utility>
#include <variant>
#include <vector>

#include <boost/json/value.hpp>

#include "app/src/webshell/app_paths.hpp"
#include "app/src/webshell/asset_scheme.hpp"
#include "app/src/webshell/invoke.hpp"
#include "app/src/webshell/message_dialog.hpp"
#include "app/src/webshell/state_registry.hpp"
#include "app/src/webshell/window.hpp"

namespace zelto::webshell {

/// The exit code of a restart request (the largest 32-bit signed integer).
inline constexpr int kRestartExitCode = 2147483647;

struct AppConfig {
  /// The application identifier ("works.quenth.zelto"); the folders end in it.
  std::string identifier;
  /// The product name ("Zelto"): the program's name on the desktop.
  std::string product_name;
  /// The whole command line, the program first; a restart runs it again.
  std::vector<std::string> args;
  /// The resource folder; none: found from the executable (default_resource_dir).
  std::optional<std::filesystem::path> resource_dir;
  /// The environment the folders are read from; none: the process environment.
  EnvLookup env;
};

/// Handed with an exit request: a handler may cancel the exit.
class ExitRequestApi {
 public:
  void prevent_exit() { prevented_ = true; }
  bool prevented() const { return prevented_; }

 private:
  bool prevented_ = false;
};

namespace run_event {
/// The event loop has started (after setup, before the first event).
struct Ready {};
/// Someone asked the program to end: `request_exit` (with its code), `restart` (code
/// kRestartExitCode) or the last window destroyed (no code). Unless a handler prevents
/// it, the loop ends with the code (0 when none) and Exit follows.
struct ExitRequested {
  std::optional<int> code;
  ExitRequestApi& api;
};
/// The loop has ended; the windows still exist while the handlers run. Comes once.
struct Exit {
  int code;
};
}  // namespace run_event

using RunEvent = std::variant<run_event::Ready, run_event::ExitRequested, run_event::Exit>;

class App;
using RunEventHandler = std::function<void(const App& app, const RunEvent& event)>;
/// The setup hook; an error ends the build with that error.
using SetupHook = std::function<std::expected<void, std::string>(const App& app)>;
/// Takes a link of the page out of the window (to the browser, to the desktop's URL
/// handler); runs on the main thread, queued after the navigation was decided.
using LinkHandler = std::function<void(const App& app, std::string_view url)>;
/// Replaces the process on restart; the default is execv. Answers only on failure.
using RestartExec = std::function<std::string(const std::filesystem::path& program, const std::vector<std::string>& args)>;

/// A plug-in of the shell: set up on the main thread, in registration order, before the
/// setup hook; sees every run event before the program's handler.
class Plugin {
 public:
  virtual ~Plugin() = default;
  virtual std::string name() const = 0;
  virtual std::expected<void, std::string> setup(const App& app) = 0;
  virtual void on_run_event(const App& app, const RunEvent& event) {
    (void)app;
    (void)event;
  }
};

namespace detail {
struct AppCore;
/// Runs `fn` on the main thread and waits; false when the event loop ended first (`fn`
/// then never runs). On the main thread it runs at once.
bool call_on_main_and_wait(const std::shared_ptr<AppCore>& core, std::move_only_function<void()> fn);
}  // namespace detail

/// The application handle. Copies share one application; every member may be called
/// from any thread unless it says otherwise. The handle may outlive the event loop: then
/// work sent from other threads is refused (run_on_main answers false) and the windows
/// are gone.
class App {
 public:
  const AppConfig& config() const;

  /// The managed states (see StateRegistry).
  StateRegistry& states() const;
  template <class T>
  bool manage(std::shared_ptr<T> state) const {
    return states().manage(std::move(state));
  }
  /// The managed value of `T`, or the error "state not managed: <type>".
  template <class T>
  std::expected<std::shared_ptr<T>, std::string> state() const {
    return states().get<T>();
  }

  /// Main thread only, once: runs the GTK event loop until an exit request is let
  /// through, sends Exit, destroys the windows and answers the exit code. After a
  /// restart request it executes the program again (restart_program, same args) and
  /// answers only when that failed (the code kRestartExitCode, the failure logged).
  int run(RunEventHandler handler);

  /// Asks the loop to end with `code` (an ExitRequested event first). Any thread.
  void request_exit(int code = 0) const;
  /// Asks the loop to end and the program to start again: ExitRequested with
  /// kRestartExitCode; when let through, the loop ends and the program is executed anew.
  void restart() const;

  bool on_main_thread() const;
  /// Runs `fn` on the main thread: at once on the main thread, else queued in call order.
  /// False (and `fn` dropped) when the event loop has ended.
  bool run_on_main(std::move_only_function<void()> fn) const;
  /// Runs `fn` on the main thread and waits for its result: the result (for a void `fn`,
  /// true), or none (false) when the event loop ended before it ran. Never call it from a
  /// thread the main thread is waiting for.
  template <class F>
  auto call_on_main(F fn) const;

  /// Creates a window with its web view (on the main thread; from another thread the
  /// creation runs there while the caller waits). Fails when the label is taken, the
  /// event loop has ended, or GTK cannot create it.
  std::expected<Window, std::string> build_window(const WindowConfig& config) const;
  /// The window with `label`, if it exists now.
  std::optional<Window> get_window(std::string_view label) const;
  std::vector<Window> windows() const;

  /// Sends `event` with `payload` (null for none) to the page of every window.
  std::expected<void, std::string> emit(std::string_view event, const boost::json::value& payload) const;

  /// data home + identifier; configuration home + identifier; the resource folder.
  std::expected<std::filesystem::path, std::string> data_dir() const;
  std::expected<std::filesystem::path, std::string> config_dir() const;
  std::expected<std::filesystem::path, std::string> resource_dir() const;

 private:
  friend class AppBuilder;
  friend struct detail::AppCore;
  friend DialogAnswer show_message_dialog(const App& app, const MessageDialog& dialog);
  explicit App(std::shared_ptr<detail::AppCore> core) : core_(std::move(core)) {}
  std::shared_ptr<detail::AppCore> core_;
};

/// Gathers what the application is built from. build() runs on the main thread (the
/// thread that will run the loop): it starts GTK, registers the managed states given
/// here, sets the plug-ins up in registration order, then runs the setup hook.
class AppBuilder {
 public:
  AppBuilder();
  ~AppBuilder();
  AppBuilder(AppBuilder&&) noexcept;
  AppBuilder& operator=(AppBuilder&&) noexcept;

  AppBuilder& plugin(std::unique_ptr<Plugin> plugin);
  template <class T>
  AppBuilder& manage(std::shared_ptr<T> state) {
    return manage_erased(typeid(T), std::shared_ptr<void>(std::move(state)));
  }
  AppBuilder& setup(SetupHook hook);
  AppBuilder& invoke_handler(InvokeHandler handler);
  /// Default: every command allowed.
  AppBuilder& page_command_check(PageCommandCheck check);
  /// Default: stub_page_asset.
  AppBuilder& asset_handler(AssetHandler handler);
  /// The scripts every page gets in its top frame at document start, in this order,
  /// before its own code (the first one is the page's bridge, window.__ZELTO__).
  /// Default: the shell's global page scripts.
  AppBuilder& page_scripts(std::vector<std::string> scripts);
  /// The icon of every window: `width` x `height` pixels, 8-bit RGBA, rows from the top
  /// (`rgba` is copied). Default: none (the desktop's own). A size that does not match
  /// fails the build.
  AppBuilder& window_icon(std::uint32_t width, std::uint32_t height, std::span<const std::uint8_t> rgba);
  /// An https link of the page that asks for a new window (target=_blank). Default:
  /// none (the link is dropped and logged).
  AppBuilder& open_external(LinkHandler handler);
  /// A mailto: or tel: link of the page. Default: none (dropped and logged).
  AppBuilder& open_url(LinkHandler handler);
  /// Default: none (the person answers).
  AppBuilder& dialog_responder(DialogResponder responder);
  /// Default: execv.
  AppBuilder& restart_exec(RestartExec exec);

  /// The built application, or why not: "the display could not be opened" when GTK
  /// cannot start, "the window icon ..." for an icon whose bytes do not match its size,
  /// "plug-in <name>: <error>" for a plug-in, the setup hook's own error.
  /// Call on the main thread, once.
  std::expected<App, std::string> build(AppConfig config);

 private:
  AppBuilder& manage_erased(std::type_index type, std::shared_ptr<void> state);
  struct Parts;
  std::unique_ptr<Parts> parts_;
};

template <class F>
auto App::call_on_main(F fn) const {
  using R = std::invoke_result_t<F&>;
  if constexpr (std::is_void_v<R>) {
    return detail::call_on_main_and_wait(core_, [&fn] { fn(); });
  } else {
    std::optional<R> result;
    detail::call_on_main_and_wait(core_, [&fn, &result] { result.emplace(fn()); });
    return result;
  }
}

}  // namespace zelto::webshell
