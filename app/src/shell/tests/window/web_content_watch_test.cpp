// The main window's web content process on a virtual screen: an end of the process
// reloads the page, and a crash is named in the warning; and the briefing's desktop
// notification through a notification service on the test's own session bus.

#include <gio/gio.h>
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "app/src/shell/desktop_notifications.hpp"
#include "app/src/shell/tests/support/shell_test_app.hpp"
#include "app/src/shell/web_content_watch.hpp"
#include "app/src/webshell/tests/support/window_probe.hpp"
#include "kl/core/tests/support/log_capture.hpp"

namespace zelto::shell::web_content_test {
namespace {

using webshell::testing::pump_until;
using webshell::testing::run_test_app;

// Three loads are counted in turn: the first page load, the reload after a real end of the
// process, which reaches the code through the signal, and the reload after a direct call with a
// made-up reason.
TEST(WebContentWatch, AnEndedContentProcessReloadsThePage) {
  testing::ShellTestApp test;
  ovik_kl::testing::LogCapture log(telemetry::kTelemetryLogTarget);
  std::atomic<int> loads = 0;
  const int code = run_test_app(*test.app, [&](const App& app) {
    webshell::WindowConfig config;
    config.label = "main";
    auto window = app.build_window(config);
    ASSERT_TRUE(window.has_value()) << window.error();
    window->on_event([&](const webshell::Window&, const webshell::WindowEvent& event) {
      if (std::holds_alternative<webshell::window_event::PageLoaded>(event)) ++loads;
    });
    // The watch needs the native view, so it is attached after the window is built and before the
    // process is ended.
    watch_web_content_process(app, *window);
    ASSERT_TRUE(pump_until([&] { return loads.load() >= 1; }));

    // The engine's own end of the process, as the program would ask for it.
    ASSERT_TRUE(window->terminate_web_process().has_value());
    // The second load can only come through the signal handler attached above, since the test
    // itself asks for no reload.
    ASSERT_TRUE(pump_until([&] { return loads.load() >= 2; }));
    // A crash, with the engine's reason code 0.
    on_web_content_process_ended(window->native_web_view(), 0, nullptr);
    // No process ended this time: the direct call reloads a living page, and its null reporter
    // shows that the reload works without one.
    ASSERT_TRUE(pump_until([&] { return loads.load() >= 3; }));
    app.request_exit(0);
  });
  EXPECT_EQ(code, 0);
  std::vector<std::string> texts;
  for (const auto& line : log.lines()) texts.push_back(line.text);
  // The whole log is compared, so a further warning on this target, or the two in the other order,
  // fails the test.
  EXPECT_EQ(texts, (std::vector<std::string>{
                       "the webview reloaded after its web content process ended (terminated_by_api)",
                       "the webview reloaded after its web content process ended (crashed)",
                   }));
}

// A notification service on a connection of its own, served by a thread of its own.
class FakeNotificationService {
 public:
  // Returns only once the thread has either gained the bus name or given up, so `owned()` has its
  // final answer straight after construction. The predicate also covers a thread that finished
  // before the wait began.
  FakeNotificationService() {
    thread_ = std::thread([this] { serve(); });
    std::unique_lock lock(mutex_);
    ready_.wait(lock, [this] { return owned_ || failed_; });
  }
  // `loop_` is set before the constructor can return. The join has to come before the members go,
  // because `serve` and `on_call` use them from the other thread.
  ~FakeNotificationService() {
    g_main_loop_quit(loop_);
    thread_.join();
  }
  // The four arguments of a Notify call that the test compares; the other four are dropped.
  struct Call {
    std::string app_name;
    std::string summary;
    std::string body;
    int timeout;
  };
  // Hands out a copy made under the lock, because `on_call` appends from the service's thread.
  std::vector<Call> calls() {
    std::lock_guard lock(mutex_);
    return calls_;
  }
  bool owned() {
    std::lock_guard lock(mutex_);
    return owned_;
  }

 private:
  // GDBus checks incoming arguments against this description, so `on_call` can unpack them without
  // testing their types. Notify is the sole method, which is why the method name is not looked at
  // there either.
  static constexpr const char* kXml =
      "<node><interface name='org.freedesktop.Notifications'><method name='Notify'>"
      "<arg type='s' direction='in'/><arg type='u' direction='in'/><arg type='s' direction='in'/>"
      "<arg type='s' direction='in'/><arg type='s' direction='in'/><arg type='as' direction='in'/>"
      "<arg type='a{sv}' direction='in'/><arg type='i' direction='in'/><arg type='u' direction='out'/>"
      "</method></interface></node>";

  // Runs on the service's thread, dispatched by the loop in `serve`.
  static void on_call(GDBusConnection*, const char*, const char*, const char*, const char*, GVariant* parameters,
                      GDBusMethodInvocation* invocation, gpointer data) {
    auto* self = static_cast<FakeNotificationService*>(data);
    const char* app_name = nullptr;
    const char* summary = nullptr;
    const char* body = nullptr;
    gint32 timeout = 0;
    // The `&s` strings point into `parameters` and are not freed here; they are copied into a
    // `Call` while it is still alive. A nullptr skips its argument: the second, third, sixth and
    // seventh.
    g_variant_get(parameters, "(&su&s&s&s@as@a{sv}i)", &app_name, nullptr, nullptr, &summary, &body, nullptr, nullptr,
                  &timeout);
    {
      // The call is stored before the reply goes out, so a caller that has its reply will find the
      // call in `calls()`.
      std::lock_guard lock(self->mutex_);
      self->calls_.push_back({app_name, summary, body, timeout});
    }
    // The id 7 is arbitrary, but its type must match the single `u` the XML declares as output.
    // Returning a value also gives up the invocation.
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(u)", 7u));
  }

  // The life of the service thread: connect, export the object, claim the name, report the result
  // to the constructor, then serve until the destructor quits the loop.
  void serve() {
    GMainContext* context = g_main_context_new();
    // GDBus delivers method calls to the context that is the thread's default when the object is
    // registered, so this must come before the registration below.
    g_main_context_push_thread_default(context);
    loop_ = g_main_loop_new(context, FALSE);
    GError* error = nullptr;
    // A connection made from the address is private to this thread, unlike the shared one
    // `g_bus_get_sync` would return, so the notifier's calls really cross the bus.
    gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    GDBusConnection* bus = address == nullptr ? nullptr
                                              : g_dbus_connection_new_for_address_sync(
                                                    address,
                                                    static_cast<GDBusConnectionFlags>(
                                                        G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
                                                    nullptr, nullptr, &error);
    g_free(address);
    if (bus != nullptr) {
      GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kXml, nullptr);
      static const GDBusInterfaceVTable vtable{on_call, nullptr, nullptr, {}};
      // The object is exported before the name is requested, so nobody can reach the name and find
      // no object behind it. The registration keeps its own reference to the interface, which lets
      // the node go right after.
      g_dbus_connection_register_object(bus, "/org/freedesktop/Notifications", node->interfaces[0], &vtable, this,
                                        nullptr, nullptr);
      g_dbus_node_info_unref(node);
      // Flag 4 asks not to be queued: when another service holds the name the answer comes at once
      // and is not 1, so the constructor reports failure instead of waiting.
      GVariant* answer = g_dbus_connection_call_sync(
          bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
          g_variant_new("(su)", "org.freedesktop.Notifications", 4u), G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE,
          -1, nullptr, nullptr);
      // Stays 0 when the call itself fails, which then counts as not owning the name.
      guint32 result = 0;
      if (answer != nullptr) {
        g_variant_get(answer, "(u)", &result);
        g_variant_unref(answer);
      }
      std::lock_guard lock(mutex_);
      owned_ = result == 1;  // the primary owner
      failed_ = !owned_;
    } else {
      if (error != nullptr) g_error_free(error);
      std::lock_guard lock(mutex_);
      failed_ = true;
    }
    ready_.notify_all();
    // The loop runs after a failure too, so the destructor can end the thread the same way in both
    // cases.
    g_main_loop_run(loop_);
    if (bus != nullptr) {
      g_dbus_connection_close_sync(bus, nullptr, nullptr);
      g_object_unref(bus);
    }
    g_main_loop_unref(loop_);
    g_main_context_pop_thread_default(context);
    g_main_context_unref(context);
  }

  // Guards `owned_`, `failed_` and `calls_`, which both threads touch.
  std::mutex mutex_;
  std::condition_variable ready_;
  bool owned_ = false;
  bool failed_ = false;
  std::vector<Call> calls_;
  GMainLoop* loop_ = nullptr;
  std::thread thread_;
};

// One notifier is used before and after the service exists, so the first call must fail for want
// of an owner of the name and the second must succeed without a new notifier.
TEST(DesktopNotifications, ShowsTheTitleAndBodyThroughTheSessionsNotificationService) {
  auto notifier = freedesktop_notifier("Zelto");
  {
    // No service on the bus yet: the bus's error, not a success.
    auto missing = notifier->notify("Your briefing is ready", "body");
    ASSERT_FALSE(missing.has_value());
    EXPECT_NE(missing.error().find("org.freedesktop.Notifications"), std::string::npos) << missing.error();
  }
  FakeNotificationService service;
  ASSERT_TRUE(service.owned());
  auto shown = notifier->notify("Your briefing is ready",
                                "Zelto has read your mail. Open the Briefing to see what needs you.");
  ASSERT_TRUE(shown.has_value()) << shown.error();
  const auto calls = service.calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].app_name, "Zelto");
  EXPECT_EQ(calls[0].summary, "Your briefing is ready");
  EXPECT_EQ(calls[0].body, "Zelto has read your mail. Open the Briefing to see what needs you.");
  // In the notification protocol -1 leaves the display time to the service.
  EXPECT_EQ(calls[0].timeout, -1);
}

}  // namespace
}  // namespace zelto::shell::web_content_test
