#pragma once
// The steps of the desktop program that belong to its neighbours (the generated
// context, the agent bridge, the secret store, the telemetry client, the tray, the
// sources, agent access, the updater, deep links, the briefing notice, autostart, the
// push channel, the knowledge layer, the account) as one table of functions. The entry,
// the setup sequence, the main window and the quit guard reach each neighbour only
// through it, so the program wires its real steps there and a test swaps any of them.
//
// The table is kept among the application's managed states for the whole run, so that
// code which only holds the application (the main window's operations) finds it.

#include <pthread.h>

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/src/webshell/app.hpp"
#include "connectors/runner/run_fact.hpp"

namespace zelto::lib {
class LogHook;
}  // namespace zelto::lib
namespace zelto::kl {
struct KlApp;
}  // namespace zelto::kl
namespace zelto::account {
struct AccountApp;
}  // namespace zelto::account
namespace zelto::webui {
struct AppContext;
}  // namespace zelto::webui

namespace zelto::shell {

/// What the generated application context gives the rest of the process.
struct GeneratedContext {
  /// The application identifier ("works.quenth.zelto" in the installed program).
  std::string identifier;
  /// The product name, the program's name on the desktop and in its titles.
  std::string product_name;
  /// The application context: the configuration record, the permission manifests, the
  /// page capability, the embedded page and the window icon. Read-only for the life of
  /// the process; the shell serves and checks the page from it.
  std::shared_ptr<const webui::AppContext> app;
};

/// The check of one page command against the context's page capability: success lets
/// it through, the error text is the page's rejection.
using PageCommandStep = std::function<std::expected<void, std::string>(const webui::AppContext& context,
                                                                       const webshell::PageCommand& command)>;

/// The held context lock file: its descriptor stays open until the process ends, so the
/// system releases the lock then.
struct ContextLock {
  int fd = -1;
};

/// The managed record of the context lock: the held lock, or none (the production build).
struct ContextLockState {
  std::optional<ContextLock> lock;
};

/// The context lock's wait at setup.
inline constexpr std::chrono::milliseconds kContextLockWait{5000};

/// Starts a thread with pthread_create's contract: 0, or the error number.
using ThreadStarter = std::function<int(pthread_t* thread, const pthread_attr_t* attributes,
                                        void* (*start)(void*), void* argument)>;

/// Hands a URL to the desktop's default URL handler: success or the handler's error text.
using UrlOpener = std::function<std::expected<void, std::string>(std::string_view url)>;

using webshell::App;

struct DesktopSteps {
  // ----- Entry and run -----------------------------------------------------------------
  /// Turns the process into the crash monitor of another process when it was started as
  /// one (and then never returns).
  std::function<void()> run_crash_monitor_if_asked;
  /// How the context thread is started (pthread_create).
  ThreadStarter start_thread;
  /// Builds the generated application context; runs on the 8 MiB context thread. An
  /// error is a fatal stop.
  std::function<std::expected<GeneratedContext, std::string>()> generate_context;
  /// The agent bridge over standard input and output: answers the process's exit code.
  std::function<int(std::string_view identifier)> run_mcp_stdio_bridge;
  /// Binds the process's secret store to the identifier (`secrets::bind_secret_store`).
  std::function<std::expected<void, std::string>(std::string_view identifier)> bind_secret_store;
  /// The shell's plug-ins, in registration order: single instance, opener, deep link,
  /// HTTP from the page, notifications, updater. An error is a plug-in that is not valid.
  std::function<std::expected<std::vector<std::unique_ptr<webshell::Plugin>>, std::string>()> plugins;
  /// The check of a page's command against the page capability of the context (the
  /// calling window's label, the page's origin).
  PageCommandStep check_page_command;

  // ----- Setup, in the order the setup runs them ------------------------------------------
  /// The telemetry client's hook, which sees every log record first.
  std::function<std::shared_ptr<lib::LogHook>(const App& app)> telemetry_log_hook;
  /// Takes the context lock in `folder`, waiting at most `wait`: the lock or the refusal.
  std::function<std::expected<ContextLock, std::string>(const App& app, const std::filesystem::path& folder,
                                                         std::chrono::milliseconds wait)>
      take_context_lock;
  /// Starts the telemetry client (and its crash monitor).
  std::function<void(const App& app, bool enabled, bool started_hidden)> telemetry_setup;
  /// Prepares the knowledge-layer holder in `kl`, with the configured cloud address.
  std::function<std::expected<void, std::string>(const App& app, kl::KlApp& kl,
                                                  const std::optional<std::string>& cloud_address)>
      kl_prepare;
  /// Opens the stored session's account before the window shows; reports its own failures.
  std::function<void(const App& app, const account::AccountApp& account)> open_account_before_window;
  /// Builds the tray; an error fails the setup.
  std::function<std::expected<void, std::string>(const App& app)> tray_setup;
  /// Installs the connector layer (the source runner); an error is logged and passed over.
  std::function<std::expected<void, std::string>(const App& app)> sources_setup;
  /// Starts the telemetry task that follows the source runner.
  std::function<void(const App& app)> spawn_telemetry_task;
  std::function<void(const App& app)> start_briefing_notice;
  /// Starts agent access with the application data folder.
  std::function<void(const App& app, const std::filesystem::path& data_folder)> agent_access_setup;
  std::function<void(const App& app)> updater_setup;
  std::function<void(const App& app)> start_push_channel;
  std::function<void(const App& app)> autostart_first_run_default;
  std::function<void(const App& app)> deep_link_setup;
  /// Starts the task that learns which account the stored session belongs to.
  std::function<void(const App& app, const account::AccountApp& account)> start_account_task;

  // ----- The main window ----------------------------------------------------------------
  /// Reports the window to the telemetry client: 0 shown, 1 hidden, 2 + 256 x focused.
  std::function<void(const App& app, std::uint32_t kind)> telemetry_window_event;
  /// Tells the telemetry client that the window was used (focus, resize).
  std::function<void(const App& app)> telemetry_window_activity;
  /// Watches the end of the window's web content process.
  std::function<void(const App& app, const webshell::Window& window)> watch_web_content_process;
  /// Tells the tray that the window is being shown.
  std::function<void(const App& app)> tray_note_window_shown;
  /// Whether the desktop shows the tray now (a status notifier watcher is on the bus).
  std::function<bool(const App& app)> desktop_shows_tray;
  UrlOpener open_url;

  // ----- Quit ---------------------------------------------------------------------------
  /// The reason of the source runner's latest run in flight; none when no runner is
  /// registered or none of its sources runs.
  std::function<std::optional<runner::Reason>(const App& app)> latest_run_reason;
  /// Stops the knowledge layer at quit (blocks at most its time limit).
  std::function<void(const App& app)> kl_stop_at_quit;
  /// Stops the telemetry client.
  std::function<void()> telemetry_stop;
};

/// The program's table of real steps; "--mcp-stdio" runs the agent bridge to the
/// socket under the program's data folder. The generated context is built
/// from the embedded page and its window icon; its identifier and product name are still
/// the development app's of the embedded configuration ("works.quenth.zelto.dev", "Zelto
/// Dev"). The page command check is the page capability's.
DesktopSteps default_desktop_steps();

/// The table registered with `app`; a program built without one is a fault of the entry
/// and stops the process.
const DesktopSteps& desktop_steps(const App& app);

}  // namespace zelto::shell
