#pragma once
// Inside the web-view shell only (its .cpp files include it; nothing outside the layer
// does): the shared state behind App and Window handles. GTK types are only declared
// here, so the header stays free of GTK.

#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app/src/webshell/app.hpp"

typedef struct _GtkWidget GtkWidget;
typedef struct _GMainLoop GMainLoop;
typedef struct _WebKitWebView WebKitWebView;
typedef struct _WebKitWebContext WebKitWebContext;
typedef struct _WebKitUserContentManager WebKitUserContentManager;
typedef struct _GdkPixbuf GdkPixbuf;

namespace zelto::webshell::detail {

inline constexpr const char* kLogTarget = "app_lib::webshell";

/// One live window. Its GTK pointers are touched on the main thread only; the record
/// itself is shared so that a lookup from another thread stays valid.
struct WindowRecord {
  std::string label;
  std::string start_url;
  GtkWidget* window = nullptr;
  WebKitWebView* view = nullptr;
  std::vector<WindowEventHandler> handlers;  // main thread only
  Size last_size;
};

struct AppCore : std::enable_shared_from_this<AppCore> {
  AppConfig config;
  StateRegistry states;
  std::thread::id main_thread;

  std::vector<std::unique_ptr<Plugin>> plugins;
  InvokeHandler invoke_handler;
  PageCommandCheck page_command_check;
  AssetHandler asset_handler;
  std::vector<std::string> page_scripts;
  LinkHandler open_external;
  LinkHandler open_url;
  DialogResponder dialog_responder;
  RestartExec restart_exec;
  RunEventHandler run_handler;  // main thread only

  WebKitWebContext* web_context = nullptr;
  GdkPixbuf* window_icon = nullptr;
  GMainLoop* loop = nullptr;

  // Guards the window table, the loop's end and the waits for the main thread.
  mutable std::mutex mutex;
  std::condition_variable changed;
  std::map<std::string, std::shared_ptr<WindowRecord>, std::less<>> windows;
  bool loop_ended = false;

  // Main thread only.
  bool running = false;
  bool exiting = false;
  bool asking_exit = false;
  bool destroying_all = false;
  bool restart_requested = false;
  int exit_code = 0;

  ~AppCore();

  bool on_main() const { return std::this_thread::get_id() == main_thread; }
  /// Queues `fn` to the main thread (never runs it here); false when the loop has ended.
  /// A queued function whose application ended before it ran is dropped.
  bool post(std::move_only_function<void()> fn);
  bool ended() const;

  std::shared_ptr<WindowRecord> find_window(std::string_view label) const;
  Window handle(std::string label) { return Window(shared_from_this(), std::move(label)); }
  App app_handle() { return App(shared_from_this()); }

  /// Main thread: the run event to every plug-in, then the program's handler; what they
  /// throw is logged, never carried into GTK.
  void send_run_event(const RunEvent& event);
  /// Main thread: one exit request; ends the loop unless a handler prevents it.
  void exit_request(std::optional<int> code, bool restart);
  /// Main thread: the window's event to its handlers.
  void send_window_event(const std::shared_ptr<WindowRecord>& record, const WindowEvent& event);
  /// Main thread: the window was destroyed.
  void forget_window(const std::string& label);

  std::expected<Window, std::string> build_window_on_main(const WindowConfig& config);
  /// Main thread: evaluates `script` in every window, or in `label`'s only.
  std::expected<void, std::string> eval_in_pages(const std::string& script, std::optional<std::string_view> label);
  /// Main thread: destroys every window, quietly (no exit request follows).
  void destroy_windows();
};

/// Registers the page's asset scheme on the core's web context (asset_scheme.cpp).
void register_asset_scheme(AppCore& core);
/// A content manager carrying the page scripts and the invoke handler of the window
/// `label` (page_bridge.cpp). The caller owns the reference.
WebKitUserContentManager* new_page_bridge(const std::shared_ptr<AppCore>& core, const std::string& label);

/// The script that sends `event` with `payload` to a page's listeners.
std::string emit_script(std::string_view event, const boost::json::value& payload);

}  // namespace zelto::webshell::detail
