// The hook library the process tests preload into the real `Zelto`: it wraps every step
// of the program's table so that each call is written, in order, as one line of the
// trace file named by ZELTO_TEST_TRACE, and swaps in the failures and answers that
// ZELTO_TEST_HOOKS names (comma-separated):
//   production        the generated context is the installed app ("works.quenth.zelto")
//   production-upper  the same, with the identifier written "WORKS.QUENTH.ZELTO"
//   context-fails     building the generated context fails
//   thread-fails      the context thread cannot be started (EAGAIN)
//   bridge-exit-7     the agent bridge answers 7
//   bind-fails        binding the secret store fails
//   kl-fails          preparing the knowledge layer fails
//   quit-when-running once the event loop runs: the window's facts go to the trace, then
//                     the program is asked to exit with code 0
//   quit-when-loaded  once the main window's page has loaded: "page loaded <url>" goes to
//                     the trace, then the program is asked to exit with code 0
//   item-name-taken   before the tray step, another connection holds the bus name the
//                     tray's status notifier item asks for first, so the bus refuses it
//                     and the tray falls back to the appindicator library
//   termination-marker at the telemetry step, SIGTERM and SIGINT get a handler as the
//                     telemetry client's: it makes the empty file "<trace>.terminated",
//                     then the signal's default action ends the process
// A step not named runs as the program wired it, but for the two account steps, which
// read the keyring that the test desktop does not run: they are traced only.

#include <fcntl.h>
#include <gio/gio.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>

#include "app/src/shell/desktop_steps.hpp"

namespace {

using zelto::shell::App;
using zelto::shell::DesktopSteps;

bool hooked(std::string_view word) {
  const char* words = std::getenv("ZELTO_TEST_HOOKS");
  if (words == nullptr) return false;
  std::string_view rest(words);
  while (!rest.empty()) {
    const auto comma = rest.find(',');
    if (rest.substr(0, comma) == word) return true;
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  return false;
}

void trace(const std::string& line) {
  static std::mutex mutex;
  const char* path = std::getenv("ZELTO_TEST_TRACE");
  if (path == nullptr) return;
  const std::lock_guard lock(mutex);
  const int fd = ::open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) return;
  const std::string text = line + "\n";
  (void)!::write(fd, text.data(), text.size());
  ::close(fd);
}

// Wraps a step that takes the application first: the trace line, then the step.
template <class Result, class... Args>
void wrap(std::function<Result(const App&, Args...)>& step, std::string name) {
  step = [original = std::move(step), name = std::move(name)](const App& app, Args... args) -> Result {
    trace(name);
    return original(app, std::forward<Args>(args)...);
  };
}

// The marker's path for the signal handler, written once before the handler is set.
char g_terminated_marker[4096] = {};

extern "C" void mark_terminated(int signal_number) {
  const int fd = ::open(g_terminated_marker, O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  if (fd >= 0) ::close(fd);
  ::signal(signal_number, SIG_DFL);
  ::raise(signal_number);
}

void install_termination_marker() {
  const char* path = std::getenv("ZELTO_TEST_TRACE");
  if (path == nullptr) return;
  const std::string marker = std::string(path) + ".terminated";
  if (marker.size() >= sizeof g_terminated_marker) return;
  marker.copy(g_terminated_marker, marker.size());
  for (const int signal_number : {SIGTERM, SIGINT}) {
    struct sigaction action {};
    action.sa_handler = &mark_terminated;
    sigemptyset(&action.sa_mask);
    ::sigaction(signal_number, &action, nullptr);
  }
}

// The item asks for "org.kde.StatusNotifierItem-<pid>-1" first. The connection that
// holds the name stays open for the process.
void take_item_name() {
  gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  if (address == nullptr) return;
  GDBusConnection* holder = g_dbus_connection_new_for_address_sync(
      address,
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, nullptr);
  g_free(address);
  if (holder == nullptr) return;
  const std::string name = "org.kde.StatusNotifierItem-" + std::to_string(::getpid()) + "-1";
  GVariant* reply = g_dbus_connection_call_sync(holder, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                "org.freedesktop.DBus", "RequestName",
                                                g_variant_new("(su)", name.c_str(), 4u), G_VARIANT_TYPE("(u)"),
                                                G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
  if (reply != nullptr) g_variant_unref(reply);
  trace("item name taken: " + name);
}

void record_running_facts(const App& app) {
  std::ostringstream line;
  line << "running:";
  if (auto window = app.get_window("main")) {
    line << " window main visible=" << window->is_visible().value_or(false);
  } else {
    line << " no window";
  }
  trace(line.str());
}

}  // namespace

extern "C" void zelto_desktop_step_hooks(DesktopSteps& steps) {
  // The preload is for this process: the program's helpers (the web content process)
  // start without it. No other thread runs yet.
  ::unsetenv("LD_PRELOAD");
  steps.run_crash_monitor_if_asked = [original = std::move(steps.run_crash_monitor_if_asked)] {
    trace("run_crash_monitor_if_asked");
    original();
  };
  if (hooked("thread-fails")) {
    steps.start_thread = [](pthread_t*, const pthread_attr_t*, void* (*)(void*), void*) { return EAGAIN; };
  }
  steps.generate_context = [original = std::move(steps.generate_context)]()
      -> std::expected<zelto::shell::GeneratedContext, std::string> {
    trace("generate_context");
    if (hooked("context-fails")) return std::unexpected(std::string("the configuration did not read"));
    auto context = original();
    if (context && (hooked("production") || hooked("production-upper"))) {
      context->identifier = hooked("production-upper") ? "WORKS.QUENTH.ZELTO" : "works.quenth.zelto";
      context->product_name = "Zelto";
    }
    return context;
  };
  steps.run_mcp_stdio_bridge = [original = std::move(steps.run_mcp_stdio_bridge)](std::string_view identifier) {
    trace("run_mcp_stdio_bridge " + std::string(identifier));
    if (hooked("bridge-exit-7")) return 7;
    return original(identifier);
  };
  steps.bind_secret_store = [original = std::move(steps.bind_secret_store)](
                                std::string_view identifier) -> std::expected<void, std::string> {
    trace("bind_secret_store " + std::string(identifier));
    if (hooked("bind-fails")) return std::unexpected(std::string("the secret store is already bound to someone.else"));
    return original(identifier);
  };
  steps.plugins = [original = std::move(steps.plugins)] {
    auto plugins = original();
    std::string line = "plugins";
    if (plugins) {
      for (const auto& plugin : *plugins) line += " " + plugin->name();
    }
    trace(line);
    return plugins;
  };

  wrap(steps.telemetry_log_hook, "telemetry_log_hook");
  wrap(steps.take_context_lock, "take_context_lock");
  steps.telemetry_setup = [original = std::move(steps.telemetry_setup)](const App& app, bool enabled, bool hidden) {
    trace("telemetry_setup enabled=" + std::to_string(enabled) + " hidden=" + std::to_string(hidden));
    original(app, enabled, hidden);
    if (hooked("termination-marker")) install_termination_marker();
  };
  steps.kl_prepare = [original = std::move(steps.kl_prepare)](
                         const App& app, zelto::kl::KlApp& kl,
                         const std::optional<std::string>& address) -> std::expected<void, std::string> {
    trace("kl_prepare");
    if (hooked("kl-fails")) return std::unexpected(std::string("the ledger folder is gone"));
    return original(app, kl, address);
  };
  // The account steps read the keyring, which the test desktop does not run: traced only.
  steps.open_account_before_window = [](const App&, const zelto::account::AccountApp&) {
    trace("open_account_before_window");
  };
  steps.tray_setup = [original = std::move(steps.tray_setup)](const App& app) -> std::expected<void, std::string> {
    trace("tray_setup");
    if (hooked("item-name-taken")) take_item_name();
    return original(app);
  };
  wrap(steps.sources_setup, "sources_setup");
  wrap(steps.spawn_telemetry_task, "spawn_telemetry_task");
  wrap(steps.start_briefing_notice, "start_briefing_notice");
  wrap(steps.agent_access_setup, "agent_access_setup");
  wrap(steps.updater_setup, "updater_setup");
  wrap(steps.start_push_channel, "start_push_channel");
  wrap(steps.autostart_first_run_default, "autostart_first_run_default");
  wrap(steps.deep_link_setup, "deep_link_setup");
  steps.start_account_task = [](const App& app, const zelto::account::AccountApp&) {
    trace("start_account_task");
    if (!hooked("quit-when-running")) return;
    // Queued from another thread, so that it runs once the event loop does.
    std::thread([app] {
      app.run_on_main([app] {
        record_running_facts(app);
        app.request_exit(0);
      });
    }).join();
  };

  // Focus changes and their activity depend on the virtual screen, so only shows and
  // hides are traced.
  steps.telemetry_window_event = [original = std::move(steps.telemetry_window_event)](const App& app,
                                                                                      std::uint32_t kind) {
    if (kind < 2) trace("telemetry_window_event " + std::to_string(kind));
    original(app, kind);
  };
  steps.watch_web_content_process = [original = std::move(steps.watch_web_content_process)](
                                        const App& app, const zelto::webshell::Window& window) {
    trace("watch_web_content_process " + window.label());
    original(app, window);
    if (!hooked("quit-when-loaded")) return;
    window.on_event([app](const zelto::webshell::Window&, const zelto::webshell::WindowEvent& event) {
      if (const auto* loaded = std::get_if<zelto::webshell::window_event::PageLoaded>(&event)) {
        trace("page loaded " + loaded->url);
        app.request_exit(0);
      }
    });
  };
  wrap(steps.kl_stop_at_quit, "kl_stop_at_quit");
  steps.telemetry_stop = [original = std::move(steps.telemetry_stop)] {
    trace("telemetry_stop");
    original();
  };
}
