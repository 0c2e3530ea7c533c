#pragma once
// A status notifier watcher played by a test on the private session bus, on a
// connection of its own: it owns org.kde.StatusNotifierWatcher, records each item's
// RegisterStatusNotifierItem and the item signals it hears, and calls the item the way
// a desktop panel does (asynchronously, turning the default main context meanwhile).

#include <gio/gio.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace zelto::tray::testing {

/// Turns the default main context until `done` holds or `limit` passed.
inline bool pump_context_until(const std::function<bool()>& done,
                               std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    if (!g_main_context_iteration(nullptr, FALSE)) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

class FakeWatcher {
 public:
  FakeWatcher() {
    GError* error = nullptr;
    gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    connection_ = g_dbus_connection_new_for_address_sync(
        address, static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                   G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &error);
    g_free(address);
    node_ = g_dbus_node_info_new_for_xml(R"(<node><interface name="org.kde.StatusNotifierWatcher">
        <method name="RegisterStatusNotifierItem"><arg name="service" type="s" direction="in"/></method>
        </interface></node>)",
                                         nullptr);
    static const GDBusInterfaceVTable vtable = {&FakeWatcher::on_method, nullptr, nullptr, {}};
    object_ = g_dbus_connection_register_object(connection_, "/StatusNotifierWatcher", node_->interfaces[0], &vtable,
                                                this, nullptr, nullptr);
    owner_ = g_bus_own_name_on_connection(connection_, "org.kde.StatusNotifierWatcher", G_BUS_NAME_OWNER_FLAGS_NONE,
                                          &FakeWatcher::on_acquired, nullptr, this, nullptr);
    signal_ = g_dbus_connection_signal_subscribe(connection_, nullptr, "org.kde.StatusNotifierItem", nullptr,
                                                 "/StatusNotifierItem", nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
                                                 &FakeWatcher::on_signal, this, nullptr);
  }
  ~FakeWatcher() {
    g_dbus_connection_signal_unsubscribe(connection_, signal_);
    g_bus_unown_name(owner_);
    g_dbus_connection_unregister_object(connection_, object_);
    g_dbus_node_info_unref(node_);
    g_dbus_connection_close_sync(connection_, nullptr, nullptr);
    g_object_unref(connection_);
  }

  // A method call made the way a panel makes it (asynchronously, while the item's
  // process keeps running its loop); the reply, or null on an error.
  GVariant* call(const std::string& service, const char* path, const char* interface, const char* method,
                 GVariant* arguments) {
    struct Reply {
      bool done = false;
      GVariant* value = nullptr;
    } reply;
    g_dbus_connection_call(
        connection_, service.c_str(), path, interface, method, arguments, nullptr, G_DBUS_CALL_FLAGS_NONE, 5000,
        nullptr,
        [](GObject* source, GAsyncResult* result, gpointer data) {
          auto* out = static_cast<Reply*>(data);
          out->value = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, nullptr);
          out->done = true;
        },
        &reply);
    if (!pump_context_until([&] { return reply.done; })) return nullptr;
    return reply.value;
  }

  GVariant* property(const std::string& service, const char* name) {
    GVariant* reply = call(service, "/StatusNotifierItem", "org.freedesktop.DBus.Properties", "Get",
                           g_variant_new("(ss)", "org.kde.StatusNotifierItem", name));
    if (!reply) return nullptr;
    GVariant* value = nullptr;
    g_variant_get(reply, "(v)", &value);
    g_variant_unref(reply);
    return value;
  }

  bool acquired = false;
  std::vector<std::string> registered;
  std::vector<std::string> signals;

 private:
  static void on_acquired(GDBusConnection*, const gchar*, gpointer self) {
    static_cast<FakeWatcher*>(self)->acquired = true;
  }
  static void on_method(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant* parameters,
                        GDBusMethodInvocation* invocation, gpointer self) {
    const gchar* service = nullptr;
    g_variant_get(parameters, "(&s)", &service);
    static_cast<FakeWatcher*>(self)->registered.emplace_back(service);
    g_dbus_method_invocation_return_value(invocation, nullptr);
  }
  static void on_signal(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* signal, GVariant*,
                        gpointer self) {
    static_cast<FakeWatcher*>(self)->signals.emplace_back(signal);
  }

  GDBusConnection* connection_ = nullptr;
  GDBusNodeInfo* node_ = nullptr;
  guint object_ = 0;
  guint owner_ = 0;
  guint signal_ = 0;
};

/// The third field of the item's ToolTip (icon name, pixmaps, title, text): its title.
inline std::string tooltip_title(FakeWatcher& watcher, const std::string& service) {
  GVariant* tooltip = watcher.property(service, "ToolTip");
  if (tooltip == nullptr) return "<none>";
  const gchar* title = nullptr;
  g_variant_get_child(tooltip, 2, "&s", &title);
  std::string text = title != nullptr ? title : "";
  g_variant_unref(tooltip);
  return text;
}

}  // namespace zelto::tray::testing
