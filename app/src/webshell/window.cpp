/*
 * Creates the program's windows, turns their GTK and WebKit signals into window events, and
 * carries out what a Window handle asks for. A handle has no widget, just the application core and
 * a label; the label leads to a record that owns the handlers and points at the widgets. GTK is
 * touched on the main thread alone: changes from other threads are queued and queries wait for
 * their answer. Signals find the record by the same label, so it has to be registered before a
 * page loads and is forgotten after the window's destruction.
 */
#include "app/src/webshell/window.hpp"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <exception>

#include "app/src/webshell/app_core.hpp"
#include "app/src/webshell/navigation_policy.hpp"
#include "kl/core/trace.hpp"
#include "kl/js/stringify.hpp"

namespace zelto::webshell {

namespace detail {

namespace {

std::shared_ptr<spdlog::logger> window_log() { return ovik_kl::tracing_logger(kLogTarget); }

std::string missing_window_text(std::string_view label) {
  return "window `" + std::string(label) + "` does not exist";
}

// What GTK's signal handlers of one window hold: the application weakly (it may be gone
// before GTK lets go of the window) and the label to find the record by.
struct WindowLink {
  std::weak_ptr<AppCore> core;
  std::string label;
};

// Each connection has its own link, and GLib calls this when it frees the closure, so no other
// code may delete the link.
void free_window_link(gpointer data, GClosure*) { delete static_cast<WindowLink*>(data); }

// Holds a share in both the application and the record while a signal is handled, so neither
// disappears if a handler destroys the window. It counts as found only with both present.
struct LinkedRecord {
  std::shared_ptr<AppCore> core;
  std::shared_ptr<WindowRecord> record;
  explicit operator bool() const { return core && record; }
};

LinkedRecord linked(gpointer data) {
  auto* link = static_cast<WindowLink*>(data);
  auto core = link->core.lock();
  if (!core) return {};
  return {core, core->find_window(link->label)};
}

// Asks the window's handlers before a close. TRUE stops GTK; FALSE lets it go on to destroy the
// window, which leads to on_destroy. With no record left there is nobody to ask and the close goes
// ahead.
gboolean on_delete_event(GtkWidget*, GdkEvent*, gpointer data) {
  LinkedRecord found = linked(data);
  if (!found) return FALSE;
  // The event carries a copy of api, and the answer is read from this one after the handlers have
  // run, so copies have to share their state.
  CloseRequestApi api;
  found.core->send_window_event(found.record, window_event::CloseRequested{api});
  return api.prevented() ? TRUE : FALSE;
}

void on_destroy(GtkWidget*, gpointer data) {
  LinkedRecord found = linked(data);
  if (!found) return;
  // The pointers are cleared before the event goes out, so a handler of Destroyed that calls show
  // or eval gets the "does not exist" error and does not reach a dying widget. The record itself
  // is forgotten last, because the handlers are stored in it.
  found.record->window = nullptr;
  found.record->view = nullptr;
  found.core->send_window_event(found.record, window_event::Destroyed{});
  found.core->forget_window(found.record->label);
}

gboolean on_configure_event(GtkWidget*, GdkEventConfigure* event, gpointer data) {
  LinkedRecord found = linked(data);
  if (!found) return FALSE;
  const Size size{event->width, event->height};
  // GTK sends this signal for moves as well, so the size is compared with the last one. last_size
  // starts as the configured size: a window asked for as 1200 x 820 and mapped so sends no
  // Resized.
  if (size != found.record->last_size) {
    found.record->last_size = size;
    found.core->send_window_event(found.record, window_event::Resized{size});
  }
  // FALSE lets GTK's own handling of the event go on.
  return FALSE;
}

void on_active_changed(GObject* object, GParamSpec*, gpointer data) {
  LinkedRecord found = linked(data);
  if (!found) return;
  const bool focused = gtk_window_is_active(GTK_WINDOW(object)) != FALSE;
  // The attention asked for has been given.
  if (focused) gtk_window_set_urgency_hint(GTK_WINDOW(object), FALSE);
  found.core->send_window_event(found.record, window_event::Focused{focused});
}

void on_load_changed(WebKitWebView* view, WebKitLoadEvent load_event, gpointer data) {
  // The signal also marks the earlier stages of a load; PageLoaded stands for the last one alone.
  if (load_event != WEBKIT_LOAD_FINISHED) return;
  LinkedRecord found = linked(data);
  if (!found) return;
  const char* uri = webkit_web_view_get_uri(view);
  found.core->send_window_event(found.record, window_event::PageLoaded{uri != nullptr ? uri : ""});
}

void on_web_process_terminated(WebKitWebView*, WebKitWebProcessTerminationReason reason, gpointer data) {
  LinkedRecord found = linked(data);
  if (!found) return;
  // The text for a reason that is neither of the two below.
  std::string text = "crashed";
  if (reason == WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT) text = "exceeded-memory-limit";
  if (reason == WEBKIT_WEB_PROCESS_TERMINATED_BY_API) text = "terminated-by-api";
  found.core->send_window_event(found.record, window_event::WebProcessEnded{text});
}

// Hands `url` to a link handler of the program, queued to the main thread, so that the
// handler (which may start a browser) runs outside WebKit's decision.
void hand_link_over(const std::shared_ptr<AppCore>& core, const LinkHandler& handler, std::string_view url) {
  // The job keeps the application weakly, so a waiting link does not hold it alive. The handler
  // and the address are copied: the view points into WebKit's request, which may be gone when the
  // job runs.
  core->post([weak = std::weak_ptr<AppCore>(core), handler, url = std::string(url)] {
    if (auto live = weak.lock()) handler(live->app_handle(), url);
  });
}

// A window shows the program's own page and nothing else: its bridge and its grants
// belong to that origin, so a navigation elsewhere (any frame) would hand them to a
// stranger's page. Links to the world go to the desktop instead; the window stays.
gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer data) {
  const bool new_window = type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION;
  // Other decisions, such as those about a response, are left to WebKit's default.
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && !new_window) return FALSE;
  LinkedRecord found = linked(data);
  // Without a record the navigation is blocked, not allowed. This is why a window must be
  // registered before its first load.
  if (!found) {
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }
  WebKitNavigationAction* action =
      webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  const std::string_view target = uri != nullptr ? std::string_view(uri) : std::string_view();
  // The same address can go two ways: https in a new window goes to open_external, while in the
  // window itself it is refused.
  const NavigationRoute route = navigation_route(target, new_window);
  if (route == NavigationRoute::load) return FALSE;
  // Comes before the search for a handler, so the window keeps its page whether or not anyone
  // takes the link.
  webkit_policy_decision_ignore(decision);
  // Points at a member of the core, which found keeps alive; hand_link_over makes its own copy for
  // later.
  const LinkHandler* handler = route == NavigationRoute::open_external ? &found.core->open_external
                               : route == NavigationRoute::open_url    ? &found.core->open_url
                                                                       : nullptr;
  // A route whose handler was not set falls through to the log: a mailto link in the same window
  // is then logged as a refused navigation.
  if (handler != nullptr && *handler) {
    hand_link_over(found.core, *handler, target);
  } else if (new_window) {
    window_log()->warn("window {}: link to {} dropped", found.record->label, target);
  } else {
    window_log()->warn("window {}: navigation to {} refused", found.record->label, target);
  }
  return TRUE;
}

void connect_linked(gpointer instance, const char* signal, GCallback callback, const std::shared_ptr<AppCore>& core,
                    const std::string& label) {
  g_signal_connect_data(instance, signal, callback, new WindowLink{core, label}, free_window_link, GConnectFlags{});
}

// Runs `op` on the window now (main thread) or queues it (any other thread).
template <class Op>
std::expected<void, std::string> change_window(const std::shared_ptr<AppCore>& core, const std::string& label, Op op) {
  // A handle without a core, such as one from Window::detached, has no window to change.
  if (!core) return std::unexpected(missing_window_text(label));
  if (core->on_main()) {
    auto record = core->find_window(label);
    if (!record || record->window == nullptr) return std::unexpected(missing_window_text(label));
    return op(*record);
  }
  // Tells a caller on another thread at once about an unknown label. The window can still go
  // before the job runs, so the job looks it up again.
  if (!core->find_window(label)) return std::unexpected(missing_window_text(label));
  // The job has a plain pointer to the core and no share in it, so it must not run after the core
  // is gone.
  const bool queued = core->post([raw = core.get(), label, op = std::move(op)]() mutable {
    auto record = raw->find_window(label);
    // The caller has long had its answer, so the result is dropped: from another thread, success
    // means that the change was queued, not that it was made.
    if (record && record->window != nullptr) (void)op(*record);
  });
  if (!queued) return std::unexpected(std::string("the event loop has ended"));
  return {};
}

// Runs `op` on the main thread and answers what it answers.
template <class T, class Op>
std::expected<T, std::string> query_window(const std::shared_ptr<AppCore>& core, const std::string& label, Op op) {
  if (!core) return std::unexpected(missing_window_text(label));
  // The answer that stays if the function below is not run because the loop has ended.
  std::expected<T, std::string> answer = std::unexpected(std::string("the event loop has ended"));
  // The caller waits, so capturing its locals by reference is right here, unlike in change_window,
  // whose job outlives the call.
  call_on_main_and_wait(core, [&] {
    auto record = core->find_window(label);
    if (!record || record->window == nullptr) {
      answer = std::unexpected(missing_window_text(label));
    } else {
      answer = op(*record);
    }
  });
  return answer;
}

}  // namespace

void AppCore::send_window_event(const std::shared_ptr<WindowRecord>& record, const WindowEvent& event) {
  // A copy: a handler may add handlers while the list is being walked.
  const std::vector<WindowEventHandler> handlers = record->handlers;
  const Window window = handle(record->label);
  for (const auto& handler : handlers) {
    // Handlers are called from GTK's C code, through which an exception must not pass. Catching
    // around each one also lets the handlers after a failed one run.
    try {
      handler(window, event);
    } catch (const std::exception& error) {
      window_log()->error("window {}: an event handler failed: {}", record->label, error.what());
    } catch (...) {
      window_log()->error("window {}: an event handler failed", record->label);
    }
  }
}

std::expected<Window, std::string> AppCore::build_window_on_main(const WindowConfig& config) {
  if (config.label.empty()) return std::unexpected(std::string("a window needs a label"));
  {
    std::lock_guard lock(mutex);
    if (loop_ended) return std::unexpected(std::string("the event loop has ended"));
    // A label must be unique, because signals and handles find their record by it alone; a second
    // window of the same name would get the first one's events and changes.
    if (windows.contains(config.label)) {
      return std::unexpected("a window with the label `" + config.label + "` already exists");
    }
  }
  auto record = std::make_shared<WindowRecord>();
  record->label = config.label;
  record->start_url = asset_url(config.url);
  record->last_size = config.inner_size;

  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  if (window == nullptr) return std::unexpected(std::string("GTK could not create a window"));
  gtk_window_set_title(GTK_WINDOW(window), config.title.c_str());
  gtk_window_set_default_size(GTK_WINDOW(window), config.inner_size.width, config.inner_size.height);
  gtk_window_set_resizable(GTK_WINDOW(window), config.resizable ? TRUE : FALSE);
  if (window_icon != nullptr) gtk_window_set_icon(GTK_WINDOW(window), window_icon);
  // The mask names the minimum size only, so GTK ignores the zeros in the other fields. Without a
  // configured minimum no hint is set.
  if (config.min_inner_size) {
    GdkGeometry geometry{};
    geometry.min_width = config.min_inner_size->width;
    geometry.min_height = config.min_inner_size->height;
    gtk_window_set_geometry_hints(GTK_WINDOW(window), nullptr, &geometry, GDK_HINT_MIN_SIZE);
  }

  // Made before the view, since WebKit takes the content manager only while a view is being
  // constructed.
  WebKitUserContentManager* content = new_page_bridge(shared_from_this(), config.label);
  GtkWidget* view = GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web_context,
                                            "user-content-manager", content, nullptr));
  // The view has its own reference by now, so the one from new_page_bridge is given back.
  g_object_unref(content);
  gtk_container_add(GTK_CONTAINER(window), view);
  // Showing a window does not show its children, so the view is shown here; later show and hide
  // calls need to touch the window alone.
  gtk_widget_show(view);
  record->window = window;
  record->view = WEBKIT_WEB_VIEW(view);

  const auto self = shared_from_this();
  // The signals are connected before the load and the first show, so no event of either is lost.
  connect_linked(window, "delete-event", G_CALLBACK(on_delete_event), self, config.label);
  connect_linked(window, "destroy", G_CALLBACK(on_destroy), self, config.label);
  connect_linked(window, "configure-event", G_CALLBACK(on_configure_event), self, config.label);
  connect_linked(window, "notify::is-active", G_CALLBACK(on_active_changed), self, config.label);
  connect_linked(view, "load-changed", G_CALLBACK(on_load_changed), self, config.label);
  connect_linked(view, "web-process-terminated", G_CALLBACK(on_web_process_terminated), self, config.label);
  connect_linked(view, "decide-policy", G_CALLBACK(on_decide_policy), self, config.label);
  {
    std::lock_guard lock(mutex);
    // Must come before the load below: on_decide_policy looks the record up by label and blocks
    // the navigation if it finds none, which would stop the window's own first page.
    windows.emplace(config.label, record);
  }
  // The load goes on from the loop, so a caller on the main thread can still add a handler after
  // this returns and see PageLoaded, as long as it has not turned the loop in between.
  webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), record->start_url.c_str());
  // A window configured as hidden loads its page all the same and can be shown later.
  if (config.visible) gtk_widget_show(window);
  return handle(config.label);
}

std::expected<void, std::string> AppCore::eval_in_pages(const std::string& script, std::optional<std::string_view> label) {
  // The records are gathered under the lock and used after its release. The shared pointers keep
  // them valid even if a window is forgotten meanwhile.
  std::vector<std::shared_ptr<WindowRecord>> records;
  {
    std::lock_guard lock(mutex);
    for (const auto& [name, record] : windows) {
      if (!label || name == *label) records.push_back(record);
    }
  }
  // Only a named window can be missing; with no label and no windows there is nothing to do, and
  // that is a success.
  if (label && records.empty()) return std::unexpected(missing_window_text(*label));
  for (const auto& record : records) {
    // A record whose window is being destroyed has no view any more.
    if (record->view == nullptr) continue;
    webkit_web_view_evaluate_javascript(record->view, script.c_str(), static_cast<gssize>(script.size()), nullptr,
                                        nullptr, nullptr, nullptr, nullptr);
  }
  return {};
}

// Builds the call that delivers an event in the page: for "tick" with {"n":1} it is
// window.__ZELTO__&&window.__ZELTO__.__emit("tick",{"n":1}); and the leading test makes it do
// nothing on a page without the bridge. Quoting the name keeps quotes in it from ending the string
// early.
std::string emit_script(std::string_view event, const boost::json::value& payload) {
  std::string script = "window.__ZELTO__&&window.__ZELTO__.__emit(";
  ovik_kl::js::js_quote_string(script, event);
  script += ',';
  ovik_kl::js::js_stringify_value(script, payload);
  script += ");";
  return script;
}

}  // namespace detail

using detail::change_window;
using detail::query_window;
using detail::WindowRecord;

// A handle with a label and perhaps a send function but no application: exists is false, changes
// and queries answer that the window does not exist, and on_event drops its handler.
Window Window::detached(std::string label, ChannelSend send) {
  Window window;
  window.label_ = std::move(label);
  // Copies of the handle share one send function.
  if (send) window.channel_send_ = std::make_shared<const ChannelSend>(std::move(send));
  return window;
}

// Stays true while the handlers of Destroyed run, because the record is forgotten after them;
// changes to the window already fail by then.
bool Window::exists() const { return core_ && core_->find_window(label_) != nullptr; }

std::expected<void, std::string> Window::show() const {
  return change_window(core_, label_, [](WindowRecord& w) -> std::expected<void, std::string> {
    gtk_widget_show(w.window);
    return {};
  });
}

std::expected<void, std::string> Window::hide() const {
  return change_window(core_, label_, [](WindowRecord& w) -> std::expected<void, std::string> {
    gtk_widget_hide(w.window);
    return {};
  });
}

std::expected<void, std::string> Window::unminimize() const {
  return change_window(core_, label_, [](WindowRecord& w) -> std::expected<void, std::string> {
    gtk_window_deiconify(GTK_WINDOW(w.window));
    return {};
  });
}

std::expected<void, std::string> Window::minimize() const {
  return change_window(core_, label_, [](WindowRecord& w) -> std::expected<void, std::string> {
    gtk_window_iconify(GTK_WINDOW(w.window));
    return {};
  });
}

std::expected<void, std::string> Window::set_focus() const {
  return change_window(core_, label_, [](WindowRecord& w) -> std::expected<void, std::string> {
    gtk_window_present(GTK_WINDOW(w.window));
    return {};
  });
}

std::expected<void, std::string> Window::request_user_attention(AttentionKind) const {
  return change_window(core_, label_, [](WindowRecord& w) -> std::expected<void, std::string> {
    // The kind makes no difference: the same hint is set for each, and on_active_changed clears it
    // when the window becomes active.
    gtk_window_set_urgency_hint(GTK_WINDOW(w.window), TRUE);
    return {};
  });
}

std::expected<void, std::string> Window::set_skip_taskbar(bool skip) const {
  return change_window(core_, label_, [skip](WindowRecord& w) -> std::expected<void, std::string> {
    gtk_window_set_skip_taskbar_hint(GTK_WINDOW(w.window), skip ? TRUE : FALSE);
    return {};
  });
}

std::expected<void, std::string> Window::set_title(std::string title) const {
  // The title moves into the function, since from another thread it is used after this call has
  // returned.
  return change_window(core_, label_, [title = std::move(title)](WindowRecord& w) -> std::expected<void, std::string> {
    gtk_window_set_title(GTK_WINDOW(w.window), title.c_str());
    return {};
  });
}

std::expected<void, std::string> Window::close() const {
  return change_window(core_, label_, [](WindowRecord& w) -> std::expected<void, std::string> {
    // Goes straight to destruction, so no CloseRequested is sent and no handler can refuse.
    // on_destroy runs within this call and forgets the record; change_window's own share keeps w
    // valid until it is over.
    gtk_widget_destroy(w.window);
    return {};
  });
}

std::expected<void, std::string> Window::eval(std::string script) const {
  return change_window(core_, label_, [script = std::move(script)](WindowRecord& w) -> std::expected<void, std::string> {
    // No callback is given, so success says that the script was handed to WebKit, not that it ran;
    // its value and its exceptions are not reported.
    webkit_web_view_evaluate_javascript(w.view, script.c_str(), static_cast<gssize>(script.size()), nullptr, nullptr,
                                        nullptr, nullptr, nullptr);
    return {};
  });
}

std::expected<void, std::string> Window::terminate_web_process() const {
  return change_window(core_, label_, [](WindowRecord& w) -> std::expected<void, std::string> {
    // The window stays open; its handlers hear of it as WebProcessEnded with "terminated-by-api".
    webkit_web_view_terminate_web_process(w.view);
    return {};
  });
}

std::expected<void, std::string> Window::emit(std::string_view event, const boost::json::value& payload) const {
  // The script is written out on the calling thread, so the payload need not live longer than this
  // call.
  return eval(detail::emit_script(event, payload));
}

std::expected<bool, std::string> Window::is_visible() const {
  // Tells whether the window has been shown, not whether it can be seen: a minimised window still
  // answers true.
  return query_window<bool>(core_, label_, [](WindowRecord& w) { return gtk_widget_get_visible(w.window) != FALSE; });
}

std::expected<std::string, std::string> Window::title() const {
  return query_window<std::string>(core_, label_, [](WindowRecord& w) {
    const char* title = gtk_window_get_title(GTK_WINDOW(w.window));
    return std::string(title != nullptr ? title : "");
  });
}

std::expected<Size, std::string> Window::inner_size() const {
  return query_window<Size>(core_, label_, [](WindowRecord& w) {
    Size size;
    gtk_window_get_size(GTK_WINDOW(w.window), &size.width, &size.height);
    return size;
  });
}

std::expected<std::string, std::string> Window::url() const {
  return query_window<std::string>(core_, label_, [](WindowRecord& w) {
    // WebKit has no address before a first load has begun; that becomes an empty string.
    const char* uri = webkit_web_view_get_uri(w.view);
    return std::string(uri != nullptr ? uri : "");
  });
}

// Adds a handler for the events from now on. Nothing is reported if the window is gone or the
// handler is empty. From another thread it joins when the queued job runs, so events before that
// pass it by.
void Window::on_event(WindowEventHandler handler) const {
  if (!core_ || !handler) return;
  // mutable, because the handler is moved out into the record; the function can therefore be run
  // just once.
  auto add = [core = core_.get(), label = label_, handler = std::move(handler)]() mutable {
    if (auto record = core->find_window(label)) record->handlers.push_back(std::move(handler));
  };
  if (core_->on_main()) {
    add();
  } else {
    core_->post(std::move(add));
  }
}

void* Window::native_window() const {
  // GTK objects belong to the main thread, so other threads get null and not a pointer they could
  // misuse. The widget stays the window's own: the caller must not free it or keep it past the
  // window's destruction.
  if (!core_ || !core_->on_main()) return nullptr;
  auto record = core_->find_window(label_);
  return record ? record->window : nullptr;
}

void* Window::native_web_view() const {
  if (!core_ || !core_->on_main()) return nullptr;
  auto record = core_->find_window(label_);
  // Null as well once on_destroy has cleared the record, so the result needs a check even for a
  // window that was there before.
  return record ? record->view : nullptr;
}

}  // namespace zelto::webshell
