/*
 * Looks the one main window up by its label, builds it when it is missing, and moves it between
 * shown, hidden, minimised and in the tray. No window handle is kept between calls, so a window
 * that does not exist is an ordinary case in most functions. Showing goes to the main thread and,
 * when a build is needed, on to a worker of the program's runtime. The window's events come back
 * through `on_main_window_event`, which turns a close request into a move to the tray. Telemetry,
 * tray and browser work goes through the application's `DesktopSteps`.
 */
#include "app/src/shell/main_window.hpp"

#include <utility>

#include <boost/asio/post.hpp>

#include "app/src/context/app_title.hpp"
#include "app/src/context/availability.hpp"
#include "app/src/lib/window_interface.hpp"
#include "app/src/shell/desktop_log.hpp"
#include "app/src/shell/desktop_steps.hpp"
#include "app/src/shell/program_runtime.hpp"
#include "app/src/world/context_state.hpp"
#include "kl/core/trace.hpp"

namespace zelto::shell {

namespace {

std::optional<webshell::Window> existing_main_window(const App& app) { return app.get_window(main_window_label(app)); }

// The build of a window that does not exist yet, on a worker of the runtime: the shell
// runs the creation on the main thread while the worker waits.
void show_main_window_later(const App& app) {
  auto runtime = app.states().try_get<ProgramRuntime>();
  if (!runtime) {
    ovik_kl::tracing_logger(kShellLogTarget)->error("the main window did not open: the program has no runtime");
    return;
  }
  // The task holds its own copy of `app`, since the caller may have returned long before a worker
  // runs it. Two quick shows can post two tasks; a later one presents the window that it finds
  // already built.
  boost::asio::post(runtime->executor, [app] {
    if (auto window = main_window_or_build(app)) present_main_window(app, *window);
  });
}

}  // namespace

// Worked out afresh on each call, and both lookup and build depend on it: a window built as "main"
// is no longer found once a context that is not the own one is registered.
std::string main_window_label(const App& app) {
  auto context = app.states().try_get<world::ContextState>();
  if (!context || context->is_own()) return std::string(kMainWindowLabel);
  return std::string(kSimulatedMainWindowLabel);
}

webshell::WindowConfig main_window_config(const App& app) {
  auto context = app.states().try_get<world::ContextState>();
  const std::string& product = app.config().product_name;
  context::TitleSource source;
  source.identifier = app.config().identifier;
  if (!product.empty()) source.product_name = product;
  // A borrowed pointer, null without a registered context; `context` holds the state until
  // `app_title` has returned.
  source.context = context.get();
  webshell::WindowConfig config;
  config.label = main_window_label(app);
  config.url = "index.html";
  config.title = context::app_title(source);
  config.inner_size = kMainWindowSize;
  config.min_inner_size = kMainWindowMinSize;
  return config;
}

namespace {

// Both ways of building pass through here, so a window that starts minimised gets the same process
// watch and event handler as any other. A failed build returns before either is attached.
std::expected<webshell::Window, std::string> build_main_window_with(const App& app, webshell::WindowConfig config) {
  auto window = app.build_window(config);
  if (!window) return window;
  desktop_steps(app).watch_web_content_process(app, *window);
  window->on_event([app](const webshell::Window&, const webshell::WindowEvent& event) { on_main_window_event(app, event); });
  return window;
}

}  // namespace

std::expected<webshell::Window, std::string> build_main_window(const App& app) {
  return build_main_window_with(app, main_window_config(app));
}

std::optional<webshell::Window> main_window_or_build(const App& app) {
  if (auto window = existing_main_window(app)) return window;
  auto built = build_main_window(app);
  if (built) return std::move(*built);
  if (auto window = existing_main_window(app)) return window;
  ovik_kl::tracing_logger(kShellLogTarget)->error("the main window did not open: {}", built.error());
  return std::nullopt;
}

void show_main_window(const App& app) {
  app.run_on_main([app] {
    desktop_steps(app).tray_note_window_shown(app);
    set_main_window_in_tray(app, false);
    if (auto window = existing_main_window(app)) {
      present_main_window(app, *window);
    } else {
      // The build waits for work on the main thread, which this block is occupying, so it is
      // handed to a worker.
      show_main_window_later(app);
    }
  });
}

// The order matters: a window that is still hidden or minimised cannot usefully take the focus.
// The window is reported shown even when one of the calls fails.
void present_main_window(const App& app, const webshell::Window& window) {
  (void)window.show();
  (void)window.unminimize();
  (void)window.set_focus();
  desktop_steps(app).telemetry_window_event(app, kWindowShown);
  (void)window.request_user_attention(webshell::AttentionKind::critical);
}

void hide_main_window(const App& app) {
  if (auto window = existing_main_window(app)) (void)window->hide();
  desktop_steps(app).telemetry_window_event(app, kWindowHidden);
}

void hide_main_window_into_tray(const App& app) {
  const DesktopSteps& steps = desktop_steps(app);
  if (steps.desktop_shows_tray(app)) {
    hide_main_window(app);
    // Comes after the hiding, because a window that is still visible keeps its taskbar entry; in
    // the other order the entry would stay.
    set_main_window_in_tray(app, true);
    return;
  }
  if (auto window = existing_main_window(app)) (void)window->minimize();
  steps.telemetry_window_event(app, kWindowHidden);
}

std::expected<void, std::string> start_main_window_in_tray(const App& app) {
  if (desktop_steps(app).desktop_shows_tray(app)) {
    // Without a window this changes nothing; the first show builds one later.
    set_main_window_in_tray(app, true);
    return {};
  }
  // Minimised before it is first shown, so it maps minimised rather than flashing up.
  webshell::WindowConfig config = main_window_config(app);
  config.visible = false;
  auto window = build_main_window_with(app, std::move(config));
  if (!window) return std::unexpected(std::move(window.error()));
  (void)window->minimize();
  (void)window->show();
  return {};
}

void set_main_window_in_tray(const App& app, bool in_tray) {
  if (in_tray) {
    // A visibility query that fails counts as not visible, so the window then leaves the taskbar.
    bool visible = false;
    if (auto window = existing_main_window(app)) visible = window->is_visible().value_or(false);
    if (visible) return;
  }
  if (auto window = existing_main_window(app)) (void)window->set_skip_taskbar(in_tray);
}

void on_main_window_event(const App& app, const webshell::WindowEvent& event) {
  const DesktopSteps& steps = desktop_steps(app);
  if (const auto* close = std::get_if<webshell::window_event::CloseRequested>(&event)) {
    // Without the cancel the close would go ahead, and there would be no hidden window left to
    // bring back.
    close->api.prevent_close();
    hide_main_window_into_tray(app);
  } else if (const auto* focus = std::get_if<webshell::window_event::Focused>(&event)) {
    // Gaining the focus is sent as 2 + 256 = 258, losing it as 2.
    steps.telemetry_window_event(app, kWindowFocus + (focus->focused ? 256u : 0u));
    steps.telemetry_window_activity(app);
  } else if (std::holds_alternative<webshell::window_event::Resized>(event)) {
    steps.telemetry_window_activity(app);
  }
}

std::expected<void, context::CommandError> open_external_url(const App& app, std::string_view url) {
  auto context = app.states().try_get<world::ContextState>();
  if (auto available = context::check_available(context.get(), context::OptionalPart::network); !available) {
    return std::unexpected(context::CommandError(std::move(available.error())));
  }
  if (!lib::may_open_in_browser(url)) return std::unexpected(context::CommandError(std::string(lib::kOnlyHttpsUrlsRefusal)));
  if (auto opened = desktop_steps(app).open_url(url); !opened) {
    return std::unexpected(context::CommandError(std::move(opened.error())));
  }
  return {};
}

void plug_page_links(webshell::AppBuilder& builder) {
  builder.open_external([](const App& app, std::string_view url) {
    if (auto opened = open_external_url(app, url); !opened) {
      ovik_kl::tracing_logger(kShellLogTarget)
          ->warn("the link {} was not opened: {}", url, context::command_error_text(opened.error()));
    }
  });
  builder.open_url([](const App& app, std::string_view url) {
    if (auto opened = desktop_steps(app).open_url(url); !opened) {
      ovik_kl::tracing_logger(kShellLogTarget)->warn("the link {} was not opened: {}", url, opened.error());
    }
  });
}

}  // namespace zelto::shell
