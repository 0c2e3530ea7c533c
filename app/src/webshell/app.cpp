#include "app/src/webshell/app.hpp"

#include <gtk/gtk.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <cerrno>
#include <cstring>
#include <exception>
#include <mutex>
#include <typeindex>

#include "app/src/webshell/app_core.hpp"
#include "app/src/webui/page_scripts.hpp"
#include "kl/core/trace.hpp"

namespace zelto::webshell {

namespace detail {

namespace {

std::shared_ptr<spdlog::logger> shell_log() { return ovik_kl::tracing_logger(kLogTarget); }

// One function queued to the main thread. It holds its application weakly: an
// application that is gone, or whose loop has ended, drops it unrun.
struct QueuedCall {
  std::weak_ptr<AppCore> core;
  std::move_only_function<void()> fn;
};

gboolean run_queued_call(gpointer data) {
  auto* call = static_cast<QueuedCall*>(data);
  if (auto core = call->core.lock(); core && !core->ended()) {
    try {
      call->fn();
    } catch (const std::exception& error) {
      shell_log()->error("a task on the main thread failed: {}", error.what());
    } catch (...) {
      shell_log()->error("a task on the main thread failed");
    }
  }
  return G_SOURCE_REMOVE;
}

void delete_queued_call(gpointer data) { delete static_cast<QueuedCall*>(data); }

struct MainWait {
  bool started = false;
  bool done = false;
  bool abandoned = false;
  std::exception_ptr error;
};

std::string default_restart_exec(const std::filesystem::path& program, const std::vector<std::string>& args) {
  std::vector<char*> argv;
  argv.reserve(args.size() + 1);
  for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  ::execv(program.c_str(), argv.data());
  return "could not start " + program.string() + " again: " + std::strerror(errno);
}

}  // namespace

AppCore::~AppCore() {
  // GTK may only be touched on its own thread; an application dropped elsewhere leaves
  // its objects to the process's end.
  if (!on_main()) return;
  destroy_windows();
  if (loop != nullptr) g_main_loop_unref(loop);
  if (web_context != nullptr) g_object_unref(web_context);
  if (window_icon != nullptr) g_object_unref(window_icon);
}

bool AppCore::ended() const {
  std::lock_guard lock(mutex);
  return loop_ended;
}

bool AppCore::post(std::move_only_function<void()> fn) {
  if (ended()) return false;
  auto* call = new QueuedCall{weak_from_this(), std::move(fn)};
  // An idle source of the default priority, like g_main_context_invoke's, but attached
  // always: g_main_context_invoke would run the function on the calling thread whenever
  // that thread could acquire the context (before the loop runs, say).
  GSource* source = g_idle_source_new();
  g_source_set_priority(source, G_PRIORITY_DEFAULT);
  g_source_set_callback(source, run_queued_call, call, delete_queued_call);
  g_source_attach(source, nullptr);
  g_source_unref(source);
  return true;
}

std::shared_ptr<WindowRecord> AppCore::find_window(std::string_view label) const {
  std::lock_guard lock(mutex);
  const auto found = windows.find(label);
  return found == windows.end() ? nullptr : found->second;
}

void AppCore::send_run_event(const RunEvent& event) {
  App app = app_handle();
  for (const auto& plugin : plugins) {
    try {
      plugin->on_run_event(app, event);
    } catch (const std::exception& error) {
      shell_log()->error("plug-in {} failed on a run event: {}", plugin->name(), error.what());
    } catch (...) {
      shell_log()->error("plug-in {} failed on a run event", plugin->name());
    }
  }
  if (!run_handler) return;
  try {
    run_handler(app, event);
  } catch (const std::exception& error) {
    shell_log()->error("the run event handler failed: {}", error.what());
  } catch (...) {
    shell_log()->error("the run event handler failed");
  }
}

void AppCore::exit_request(std::optional<int> code, bool restart) {
  // One request at a time: a request that arrives while the handlers still decide on the
  // last one (a question on screen runs a nested loop) or after an exit was let through
  // changes nothing.
  if (exiting || asking_exit) return;
  ExitRequestApi api;
  asking_exit = true;
  send_run_event(run_event::ExitRequested{code, api});
  asking_exit = false;
  if (api.prevented()) return;
  exiting = true;
  exit_code = code.value_or(0);
  restart_requested = restart;
  if (running) g_main_loop_quit(loop);
}

void AppCore::forget_window(const std::string& label) {
  bool none_left = false;
  {
    std::lock_guard lock(mutex);
    windows.erase(label);
    none_left = windows.empty();
  }
  // The last window gone ends the program unless a handler keeps it running; asked from
  // the queue, not from inside GTK's destroy signal.
  if (none_left && running && !exiting && !destroying_all) {
    post([this] { exit_request(std::nullopt, false); });
  }
}

void AppCore::destroy_windows() {
  destroying_all = true;
  std::vector<std::shared_ptr<WindowRecord>> records;
  {
    std::lock_guard lock(mutex);
    for (auto& [label, record] : windows) records.push_back(record);
  }
  for (auto& record : records) {
    if (record->window != nullptr) gtk_widget_destroy(record->window);
  }
  destroying_all = false;
}

bool call_on_main_and_wait(const std::shared_ptr<AppCore>& core, std::move_only_function<void()> fn) {
  if (!core) return false;
  if (core->on_main()) {
    fn();
    return true;
  }
  auto wait = std::make_shared<MainWait>();
  AppCore* raw = core.get();  // alive while the queued call runs (run_queued_call holds it)
  const bool queued = core->post([raw, wait, fn = std::move(fn)]() mutable {
    {
      std::lock_guard lock(raw->mutex);
      if (wait->abandoned) return;
      wait->started = true;
    }
    try {
      fn();
    } catch (...) {
      wait->error = std::current_exception();
    }
    {
      std::lock_guard lock(raw->mutex);
      wait->done = true;
    }
    raw->changed.notify_all();
  });
  if (!queued) return false;
  std::unique_lock lock(core->mutex);
  core->changed.wait(lock, [&] { return wait->done || (core->loop_ended && !wait->started); });
  if (!wait->done) {
    wait->abandoned = true;
    return false;
  }
  if (wait->error) std::rethrow_exception(wait->error);
  return true;
}

}  // namespace detail

using detail::AppCore;

const AppConfig& App::config() const { return core_->config; }

StateRegistry& App::states() const { return core_->states; }

int App::run(RunEventHandler handler) {
  AppCore& core = *core_;
  if (!core.on_main()) {
    detail::shell_log()->error("the event loop must run on the thread that built the application");
    return 1;
  }
  if (core.running || core.ended()) {
    detail::shell_log()->error("the event loop of this application has run already");
    return 1;
  }
  core.run_handler = std::move(handler);
  core.running = true;
  core.send_run_event(run_event::Ready{});
  // An exit let through before the loop started (during setup or Ready) ends it at once:
  // a quit asked of a loop not yet running would be lost.
  if (!core.exiting) g_main_loop_run(core.loop);
  {
    std::lock_guard lock(core.mutex);
    core.loop_ended = true;
  }
  core.changed.notify_all();
  core.send_run_event(run_event::Exit{core.exit_code});
  core.destroy_windows();
  core.running = false;
  core.run_handler = nullptr;
  if (!core.restart_requested) return core.exit_code;
  const std::filesystem::path program = restart_program(core.config.env);
  const std::string failure = core.restart_exec(program, core.config.args);
  detail::shell_log()->error("restart: {}", failure);
  return kRestartExitCode;
}

void App::request_exit(int code) const {
  core_->post([core = core_.get(), code] { core->exit_request(code, false); });
}

void App::restart() const {
  core_->post([core = core_.get()] { core->exit_request(kRestartExitCode, true); });
}

bool App::on_main_thread() const { return core_->on_main(); }

bool App::run_on_main(std::move_only_function<void()> fn) const {
  if (core_->on_main()) {
    fn();
    return true;
  }
  return core_->post(std::move(fn));
}

std::expected<Window, std::string> App::build_window(const WindowConfig& config) const {
  if (core_->on_main()) return core_->build_window_on_main(config);
  std::expected<Window, std::string> built = std::unexpected(std::string("the event loop has ended"));
  detail::call_on_main_and_wait(core_, [&] { built = core_->build_window_on_main(config); });
  return built;
}

std::optional<Window> App::get_window(std::string_view label) const {
  if (!core_->find_window(label)) return std::nullopt;
  return core_->handle(std::string(label));
}

std::vector<Window> App::windows() const {
  std::vector<std::string> labels;
  {
    std::lock_guard lock(core_->mutex);
    for (const auto& [label, record] : core_->windows) labels.push_back(label);
  }
  std::vector<Window> found;
  for (std::string& label : labels) found.push_back(core_->handle(std::move(label)));
  return found;
}

std::expected<void, std::string> App::emit(std::string_view event, const boost::json::value& payload) const {
  std::string script = detail::emit_script(event, payload);
  if (core_->on_main()) return core_->eval_in_pages(script, std::nullopt);
  if (!core_->post([core = core_.get(), script = std::move(script)] { (void)core->eval_in_pages(script, std::nullopt); })) {
    return std::unexpected(std::string("the event loop has ended"));
  }
  return {};
}

std::expected<std::filesystem::path, std::string> App::data_dir() const {
  return app_data_dir(core_->config.env, core_->config.identifier);
}

std::expected<std::filesystem::path, std::string> App::config_dir() const {
  return app_config_dir(core_->config.env, core_->config.identifier);
}

std::expected<std::filesystem::path, std::string> App::resource_dir() const {
  if (core_->config.resource_dir) return *core_->config.resource_dir;
  auto executable = current_executable();
  if (!executable) return std::unexpected(executable.error());
  return default_resource_dir(core_->config.env, *executable, core_->config.product_name);
}

struct AppBuilder::Parts {
  struct WindowIcon {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::vector<std::uint8_t> rgba;
  };

  std::vector<std::unique_ptr<Plugin>> plugins;
  std::vector<std::pair<std::type_index, std::shared_ptr<void>>> states;
  SetupHook setup;
  InvokeHandler invoke_handler;
  PageCommandCheck page_command_check;
  AssetHandler asset_handler;
  std::optional<std::vector<std::string>> page_scripts;
  std::optional<WindowIcon> window_icon;
  LinkHandler open_external;
  LinkHandler open_url;
  DialogResponder dialog_responder;
  RestartExec restart_exec;
};

AppBuilder::AppBuilder() : parts_(std::make_unique<Parts>()) {}
AppBuilder::~AppBuilder() = default;
AppBuilder::AppBuilder(AppBuilder&&) noexcept = default;
AppBuilder& AppBuilder::operator=(AppBuilder&&) noexcept = default;

AppBuilder& AppBuilder::plugin(std::unique_ptr<Plugin> plugin) {
  if (plugin) parts_->plugins.push_back(std::move(plugin));
  return *this;
}

AppBuilder& AppBuilder::manage_erased(std::type_index type, std::shared_ptr<void> state) {
  parts_->states.emplace_back(type, std::move(state));
  return *this;
}

AppBuilder& AppBuilder::setup(SetupHook hook) {
  parts_->setup = std::move(hook);
  return *this;
}

AppBuilder& AppBuilder::invoke_handler(InvokeHandler handler) {
  parts_->invoke_handler = std::move(handler);
  return *this;
}

AppBuilder& AppBuilder::page_command_check(PageCommandCheck check) {
  parts_->page_command_check = std::move(check);
  return *this;
}

AppBuilder& AppBuilder::asset_handler(AssetHandler handler) {
  parts_->asset_handler = std::move(handler);
  return *this;
}

AppBuilder& AppBuilder::page_scripts(std::vector<std::string> scripts) {
  parts_->page_scripts = std::move(scripts);
  return *this;
}

AppBuilder& AppBuilder::window_icon(std::uint32_t width, std::uint32_t height, std::span<const std::uint8_t> rgba) {
  parts_->window_icon = Parts::WindowIcon{width, height, std::vector<std::uint8_t>(rgba.begin(), rgba.end())};
  return *this;
}

AppBuilder& AppBuilder::open_external(LinkHandler handler) {
  parts_->open_external = std::move(handler);
  return *this;
}

AppBuilder& AppBuilder::open_url(LinkHandler handler) {
  parts_->open_url = std::move(handler);
  return *this;
}

AppBuilder& AppBuilder::dialog_responder(DialogResponder responder) {
  parts_->dialog_responder = std::move(responder);
  return *this;
}

AppBuilder& AppBuilder::restart_exec(RestartExec exec) {
  parts_->restart_exec = std::move(exec);
  return *this;
}

namespace {

std::vector<std::string> default_page_scripts() {
  std::vector<std::string> scripts;
  for (std::string_view script : webui::global_page_scripts()) scripts.emplace_back(script);
  return scripts;
}

// The icon as GDK holds it (a copy of the bytes), or why the bytes do not fit the size.
std::expected<GdkPixbuf*, std::string> icon_pixbuf(std::uint32_t width, std::uint32_t height,
                                                   const std::vector<std::uint8_t>& rgba) {
  const std::uint64_t expected_size = std::uint64_t{width} * height * 4;
  if (width == 0 || height == 0 || width > 4096 || height > 4096 || expected_size != rgba.size()) {
    return std::unexpected("the window icon is not " + std::to_string(width) + " x " + std::to_string(height) +
                           " RGBA pixels: it has " + std::to_string(rgba.size()) + " bytes");
  }
  GBytes* bytes = g_bytes_new(rgba.data(), rgba.size());
  GdkPixbuf* pixbuf = gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8, static_cast<int>(width),
                                                static_cast<int>(height), static_cast<int>(width * 4));
  g_bytes_unref(bytes);
  if (pixbuf == nullptr) return std::unexpected(std::string("the window icon could not be made"));
  return pixbuf;
}

// Ends an application whose build failed: nothing of it runs later, and a thread
// waiting for its main thread is let go.
void abandon(AppCore& core) {
  core.destroy_windows();
  {
    std::lock_guard lock(core.mutex);
    core.loop_ended = true;
  }
  core.changed.notify_all();
}

}  // namespace

std::expected<App, std::string> AppBuilder::build(AppConfig config) {
  if (!parts_) return std::unexpected(std::string("the application builder was used already"));
  std::unique_ptr<Parts> parts = std::move(parts_);

  // The program's names on the desktop, set once per process before GTK starts, so that
  // they name the windows' class and the web view's default data folder.
  static std::once_flag named;
  std::call_once(named, [&] {
    if (g_get_prgname() == nullptr && !config.identifier.empty()) g_set_prgname(config.identifier.c_str());
    if (!config.product_name.empty()) g_set_application_name(config.product_name.c_str());
  });
  if (!gtk_init_check(nullptr, nullptr)) return std::unexpected(std::string("the display could not be opened"));

  auto core = std::make_shared<AppCore>();
  core->main_thread = std::this_thread::get_id();
  core->config = std::move(config);
  if (!core->config.env) core->config.env = process_env();
  core->plugins = std::move(parts->plugins);
  core->invoke_handler = std::move(parts->invoke_handler);
  core->page_command_check = std::move(parts->page_command_check);
  core->asset_handler = parts->asset_handler ? std::move(parts->asset_handler) : AssetHandler(stub_page_asset);
  core->page_scripts = parts->page_scripts ? std::move(*parts->page_scripts) : default_page_scripts();
  core->open_external = std::move(parts->open_external);
  core->open_url = std::move(parts->open_url);
  if (parts->window_icon) {
    const auto& given = *parts->window_icon;
    auto icon = icon_pixbuf(given.width, given.height, given.rgba);
    if (!icon) {
      abandon(*core);
      return std::unexpected(icon.error());
    }
    core->window_icon = *icon;
  }
  core->dialog_responder = std::move(parts->dialog_responder);
  core->restart_exec = parts->restart_exec ? std::move(parts->restart_exec) : RestartExec(detail::default_restart_exec);
  for (auto& [type, state] : parts->states) {
    if (!core->states.put(type, std::move(state))) {
      return std::unexpected("a state of the type " + std::string(type.name()) + " was given twice");
    }
  }

  core->web_context = webkit_web_context_new();
  detail::register_asset_scheme(*core);
  core->loop = g_main_loop_new(nullptr, FALSE);

  App app(core);
  for (const auto& plugin : core->plugins) {
    std::expected<void, std::string> ready = std::unexpected(std::string("the set-up failed"));
    try {
      ready = plugin->setup(app);
    } catch (const std::exception& fault) {
      ready = std::unexpected(std::string(fault.what()));
    }
    if (!ready) {
      abandon(*core);
      return std::unexpected("plug-in " + plugin->name() + ": " + ready.error());
    }
  }
  if (parts->setup) {
    std::expected<void, std::string> ready = std::unexpected(std::string("the setup hook failed"));
    try {
      ready = parts->setup(app);
    } catch (const std::exception& fault) {
      ready = std::unexpected(std::string(fault.what()));
    }
    if (!ready) {
      abandon(*core);
      return std::unexpected(ready.error());
    }
  }
  return app;
}

}  // namespace zelto::webshell
