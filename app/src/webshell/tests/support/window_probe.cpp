/*
 * Lets window tests look at a real window and drive its page and the event loop. Facts are
 * gathered on the main thread from GTK, GDK and X11 properties. A page script is started
 * asynchronously, and the caller turns the main context until the callback settles the shared
 * outcome or time runs out. A whole test run starts its body from inside the application's loop,
 * with a timer that ends a run that takes too long.
 */
#include "app/src/webshell/tests/support/window_probe.hpp"

// GoogleTest before Xlib, whose macros (None, Bool, Status) would break its templates.
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <gdk/gdkx.h>
#include <webkit2/webkit2.h>
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace zelto::webshell::testing {

namespace {

// Searches the window's _NET_WM_STATE list for the skip-taskbar atom. Nullopt means that the
// display is not X11 or the read failed; a property that is absent gives false.
std::optional<bool> net_wm_skip_taskbar(GdkWindow* window) {
  GdkDisplay* display = gdk_window_get_display(window);
  if (!GDK_IS_X11_DISPLAY(display)) return std::nullopt;
  Display* x = gdk_x11_display_get_xdisplay(display);
  const Atom state = gdk_x11_get_xatom_by_name_for_display(display, "_NET_WM_STATE");
  const Atom skip = gdk_x11_get_xatom_by_name_for_display(display, "_NET_WM_STATE_SKIP_TASKBAR");
  Atom type = None;
  int format = 0;
  unsigned long count = 0;
  unsigned long after = 0;
  unsigned char* data = nullptr;
  // The trap keeps an X error, such as one for a window that has just gone, from ending the
  // process.
  gdk_x11_display_error_trap_push(display);
  // The length counts 32-bit units, so up to 1024 atoms are read; False leaves the property in
  // place.
  const int status = XGetWindowProperty(x, GDK_WINDOW_XID(window), state, 0, 1024, False, XA_ATOM, &type, &format,
                                        &count, &after, &data);
  gdk_x11_display_error_trap_pop_ignored(display);
  if (status != Success) return std::nullopt;
  bool found = false;
  // Xlib hands format 32 items over as C longs, which is the width of Atom, so the buffer can be
  // read as an Atom array even where long has 64 bits.
  if (data != nullptr && type == XA_ATOM && format == 32) {
    const auto* atoms = reinterpret_cast<const Atom*>(data);
    for (unsigned long i = 0; i < count; ++i) found = found || atoms[i] == skip;
  }
  if (data != nullptr) XFree(data);
  return found;
}

// Reads the minimum size from WM_NORMAL_HINTS. A window may have hints without a minimum, so
// PMinSize must be set before the two fields mean anything.
std::optional<Size> normal_hints_min_size(GdkWindow* window) {
  GdkDisplay* display = gdk_window_get_display(window);
  if (!GDK_IS_X11_DISPLAY(display)) return std::nullopt;
  XSizeHints hints{};
  long supplied = 0;
  gdk_x11_display_error_trap_push(display);
  const Status read = XGetWMNormalHints(gdk_x11_display_get_xdisplay(display), GDK_WINDOW_XID(window), &hints, &supplied);
  gdk_x11_display_error_trap_pop_ignored(display);
  if (read == 0 || (hints.flags & PMinSize) == 0) return std::nullopt;
  return Size{hints.min_width, hints.min_height};
}

// Must run on the main thread, as it calls GTK directly. The GDK part is skipped until the window
// is realized, which leaves `mapped` false and the optional facts empty.
WindowFacts read_facts(GtkWindow* window) {
  WindowFacts facts;
  facts.visible = gtk_widget_get_visible(GTK_WIDGET(window)) != FALSE;
  facts.skip_taskbar_hint = gtk_window_get_skip_taskbar_hint(window) != FALSE;
  facts.urgency_hint = gtk_window_get_urgency_hint(window) != FALSE;
  const char* title = gtk_window_get_title(window);
  facts.title = title != nullptr ? title : "";
  gtk_window_get_size(window, &facts.inner_size.width, &facts.inner_size.height);
  if (GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(window))) {
    facts.mapped = gdk_window_is_visible(gdk) != FALSE;
    facts.net_wm_skip_taskbar = net_wm_skip_taskbar(gdk);
    facts.min_size = normal_hints_min_size(gdk);
    // Replaces GTK's figure by the actual GDK size, but only while the window is mapped.
    if (facts.mapped) facts.inner_size = Size{gdk_window_get_width(gdk), gdk_window_get_height(gdk)};
  }
  return facts;
}

// Does nothing but keep its timer going; the dispatch itself is what ends a blocking wait.
gboolean wake_up(gpointer) { return G_SOURCE_CONTINUE; }

}  // namespace

std::expected<WindowFacts, std::string> window_facts(const App& app, std::string_view label) {
  // This text stands unless the lambda below runs and overwrites it.
  std::expected<WindowFacts, std::string> facts = std::unexpected(std::string("the event loop has ended"));
  // The lambda writes to locals of this call by reference, so the result depends on call_on_main
  // returning only after the lambda has finished.
  app.call_on_main([&] {
    auto window = app.get_window(label);
    auto* native = window ? static_cast<GtkWindow*>(window->native_window()) : nullptr;
    if (native == nullptr) {
      facts = std::unexpected("window `" + std::string(label) + "` does not exist");
    } else {
      facts = read_facts(native);
    }
  });
  return facts;
}

std::expected<void, std::string> save_screenshot_png(const std::filesystem::path& path) {
  GdkWindow* root = gdk_get_default_root_window();
  if (root == nullptr) return std::unexpected(std::string("no screen"));
  GdkPixbuf* shot = gdk_pixbuf_get_from_window(root, 0, 0, gdk_window_get_width(root), gdk_window_get_height(root));
  if (shot == nullptr) return std::unexpected(std::string("the screen could not be read"));
  GError* error = nullptr;
  // The pixbuf is released right after saving, on success and failure alike; the error text is
  // copied before the GError is cleared.
  const gboolean saved = gdk_pixbuf_save(shot, path.c_str(), "png", &error, nullptr);
  g_object_unref(shot);
  if (!saved) {
    std::string text = error != nullptr ? error->message : "unknown error";
    g_clear_error(&error);
    return std::unexpected("the screenshot was not saved: " + text);
  }
  return {};
}

namespace {

// What one page_json call waits for; shared with WebKit's callback, which may come after
// the caller gave up waiting.
struct PageOutcome {
  // Turns true last, once `value` is final; page_json polls it.
  bool settled = false;
  std::expected<std::string, std::string> value = std::unexpected(std::string("no answer"));
};

// Owns the heap-allocated shared_ptr passed as `data` and deletes it at the end. That reference
// keeps the outcome alive even if page_json has already returned.
void page_function_done(GObject* source, GAsyncResult* result, gpointer data) {
  auto* held = static_cast<std::shared_ptr<PageOutcome>*>(data);
  PageOutcome& outcome = **held;
  GError* error = nullptr;
  JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), result, &error);
  if (value == nullptr) {
    outcome.value = std::unexpected(std::string(error != nullptr && error->message != nullptr ? error->message : "failed"));
    g_clear_error(&error);
  } else {
    // The page wrote the JSON itself (see page_json); undefined stays undefined.
    gchar* json = jsc_value_is_string(value) ? jsc_value_to_string(value) : nullptr;
    outcome.value = std::string(json != nullptr ? json : "undefined");
    g_free(json);
    g_object_unref(value);
  }
  outcome.settled = true;
  delete held;
}

}  // namespace

// Wraps the body in an inner async function, so its `return` yields a value that can be turned
// into JSON before it leaves the page. For example, the body `return {a: 1}` answers {"a":1}, and
// a body without a return answers "undefined".
std::expected<std::string, std::string> page_json(const Window& window, std::string_view body,
                                                  std::chrono::milliseconds limit) {
  auto* view = static_cast<WebKitWebView*>(window.native_web_view());
  if (view == nullptr) return std::unexpected("window `" + window.label() + "` has no page here");
  auto outcome = std::make_shared<PageOutcome>();
  // The page's own JSON.stringify writes the result, so that its text (the order of an
  // object's members) is the page's, not what the value's trip out of the page keeps.
  const std::string text = "const result = await (async () => {\n" + std::string(body) +
                           "\n})();\nreturn result === undefined ? undefined : JSON.stringify(result);";
  // The callback gets a shared_ptr of its own on the heap, because a reference to the local one
  // would dangle after a timeout.
  webkit_web_view_call_async_javascript_function(view, text.c_str(), static_cast<gssize>(text.size()), nullptr,
                                                 nullptr, nullptr, nullptr, page_function_done,
                                                 new std::shared_ptr<PageOutcome>(outcome));
  // The callback is delivered by the main context, so the loop has to turn here; simply blocking
  // would never see the answer.
  if (!pump_until([&] { return outcome->settled; }, limit)) {
    return std::unexpected(std::string("the page did not answer in time"));
  }
  return outcome->value;
}

// Checks `done` before the first iteration, so a condition that already holds returns at once,
// even with a zero limit. The deadline is looked at between iterations, so one long callback can
// overrun it.
bool pump_until(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  // A ticking source, so that a blocking iteration wakes up to look at the deadline.
  const guint ticker = g_timeout_add(20, wake_up, nullptr);
  bool reached = done();
  while (!reached && std::chrono::steady_clock::now() < deadline) {
    // Blocks until some source is ready; the ticker bounds that wait to roughly 20 ms.
    g_main_context_iteration(nullptr, TRUE);
    reached = done();
  }
  g_source_remove(ticker);
  return reached;
}

// The condition is the deadline itself; the extra second on the limit lets the condition, not the
// limit, end the wait.
void pump_for(std::chrono::milliseconds span) {
  const auto deadline = std::chrono::steady_clock::now() + span;
  pump_until([deadline] { return std::chrono::steady_clock::now() >= deadline; }, span + std::chrono::seconds(1));
}

namespace {

// State shared by the time-limit timer and run_test_app; it lives on the latter's stack for the
// whole run.
struct RunLimit {
  App app;
  bool fired = false;
};

// Marks the limit as reached before asking for the exit, and removes its own source by the return
// value.
gboolean limit_reached(gpointer data) {
  auto* limit = static_cast<RunLimit*>(data);
  limit->fired = true;
  ADD_FAILURE() << "the test's event loop ran past its time limit";
  limit->app.request_exit(99);
  return G_SOURCE_REMOVE;
}

// `body` is a borrowed pointer to run_test_app's argument, which outlives the loop; `app` is a
// handle held by value.
struct BodyStart {
  App app;
  const std::function<void(const App&)>* body;
};

// Runs the body once. Freeing `data` is left to free_body_start, which GLib calls when the source
// is destroyed, even if it was never dispatched.
gboolean start_body(gpointer data) {
  auto* start = static_cast<BodyStart*>(data);
  (*start->body)(start->app);
  return G_SOURCE_REMOVE;
}

void free_body_start(gpointer data) { delete static_cast<BodyStart*>(data); }

}  // namespace

// Arms the timer before the loop starts, so that time spent before Ready counts towards the limit
// too. The caller's handler sees Ready before the body is queued.
int run_test_app(App& app, const std::function<void(const App&)>& body, std::chrono::milliseconds limit,
                 RunEventHandler on_event) {
  RunLimit guard{app};
  const guint timer = g_timeout_add(static_cast<guint>(limit.count()), limit_reached, &guard);
  const int code = app.run([&](const App& running, const RunEvent& event) {
    if (on_event) on_event(running, event);
    if (std::holds_alternative<run_event::Ready>(event)) {
      // Started from the queue, so that the body runs inside the loop rather than before.
      auto* start = new BodyStart{running, &body};
      // Default priority, not the lower idle one, keeps a steady stream of redraws from delaying
      // the body.
      g_idle_add_full(G_PRIORITY_DEFAULT, start_body, start, free_body_start);
    }
  });
  // A timer that fired has already removed itself, and GLib complains about removing an unknown
  // source. Otherwise it must go now, because it points to `guard` on this stack.
  if (!guard.fired) g_source_remove(timer);
  return code;
}

}  // namespace zelto::webshell::testing
