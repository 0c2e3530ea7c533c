/*
 * Puts the tray icon on the session bus as an object that a panel reads. The item keeps its
 * current state in fields: a change updates the field and emits a signal without content, and the
 * panel then asks for the property again. The menu is served separately by a dbusmenu server at
 * its own path. Clicks and menu choices come back as GLib callbacks that pass them to the
 * handlers, so a main loop has to run. Start exports the object, takes a bus name, sets the menu
 * and only then watches for the watcher it registers with.
 */
#include "app/src/tray/status_notifier.hpp"

#include <gio/gio.h>
#include <libdbusmenu-glib/menuitem.h>
#include <libdbusmenu-glib/server.h>
#include <unistd.h>

#include <atomic>
#include <fmt/format.h>
#include <utility>
#include <vector>

namespace zelto::tray {

namespace {

// GDBus checks incoming calls and property reads against this description: a name not declared
// here does not reach the callbacks. The declared types must agree with the variants that
// property() builds.
constexpr const char* kItemXml = R"xml(<node>
  <interface name="org.kde.StatusNotifierItem">
    <property name="Category" type="s" access="read"/>
    <property name="Id" type="s" access="read"/>
    <property name="Title" type="s" access="read"/>
    <property name="Status" type="s" access="read"/>
    <property name="WindowId" type="i" access="read"/>
    <property name="IconName" type="s" access="read"/>
    <property name="IconThemePath" type="s" access="read"/>
    <property name="IconPixmap" type="a(iiay)" access="read"/>
    <property name="OverlayIconName" type="s" access="read"/>
    <property name="OverlayIconPixmap" type="a(iiay)" access="read"/>
    <property name="AttentionIconName" type="s" access="read"/>
    <property name="AttentionIconPixmap" type="a(iiay)" access="read"/>
    <property name="AttentionMovieName" type="s" access="read"/>
    <property name="ToolTip" type="(sa(iiay)ss)" access="read"/>
    <property name="ItemIsMenu" type="b" access="read"/>
    <property name="Menu" type="o" access="read"/>
    <method name="ContextMenu"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="Activate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="SecondaryActivate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="Scroll"><arg name="delta" type="i" direction="in"/><arg name="orientation" type="s" direction="in"/></method>
    <signal name="NewTitle"/>
    <signal name="NewIcon"/>
    <signal name="NewAttentionIcon"/>
    <signal name="NewOverlayIcon"/>
    <signal name="NewToolTip"/>
    <signal name="NewStatus"><arg name="status" type="s"/></signal>
  </interface>
</node>)xml";

constexpr const char* kDbusmenuItemIdKey = "zelto-tray-item-id";

// Takes over the error and frees it, so the caller must not use the pointer afterwards. A null
// error, or one without a message, gives the fallback text.
std::string take_error(GError* error, std::string_view fallback) {
  std::string text = error && error->message ? error->message : std::string(fallback);
  if (error) g_error_free(error);
  return text;
}

// The pixmap form: ARGB32 in network byte order, rows from the top.
std::vector<std::uint8_t> argb_pixmap(const TrayImage& image) {
  // Alpha moves from last to first: the RGBA bytes 10 20 30 FF become FF 10 20 30. Working on
  // single bytes gives the same order on any machine. Bytes after the last whole pixel stay zero.
  std::vector<std::uint8_t> argb(image.rgba.size());
  for (std::size_t i = 0; i + 3 < image.rgba.size(); i += 4) {
    argb[i] = image.rgba[i + 3];
    argb[i + 1] = image.rgba[i];
    argb[i + 2] = image.rgba[i + 1];
    argb[i + 3] = image.rgba[i + 2];
  }
  return argb;
}

// The element type is spelled out because an empty array has no child to take it from.
GVariant* no_pixmaps() { return g_variant_new_array(G_VARIANT_TYPE("(iiay)"), nullptr, 0); }

// Takes over the caller's reference to the bus and releases it in the destructor. The callbacks
// get a plain pointer to this object, so it must not move while it is registered.
class StatusNotifierItem final : public TrayBackend {
 public:
  StatusNotifierItem(GDBusConnection* bus, const TrayIconSpec& spec)
      : bus_(bus), id_(spec.id), title_(spec.tooltip), tooltip_(spec.tooltip), handlers_(spec.handlers) {
    // A frame index out of range is no error: the image stays default-constructed.
    if (spec.frame < spec.frames.size()) image_ = spec.frames[spec.frame];
    pixmap_ = argb_pixmap(image_);
  }

  // The watch and the exported object go first, since their callbacks point at this object; the
  // bus goes last because unregistering needs it. The checks let a start that stopped at any step
  // be undone with the same code.
  ~StatusNotifierItem() override {
    if (watch_id_) g_bus_unwatch_name(watch_id_);
    if (object_id_) g_dbus_connection_unregister_object(bus_, object_id_);
    if (menu_server_) g_object_unref(menu_server_);
    if (root_) g_object_unref(root_);
    if (node_) g_dbus_node_info_unref(node_);
    g_object_unref(bus_);
  }

  std::expected<void, std::string> start(const std::vector<TrayMenuItem>& menu) {
    static std::atomic<unsigned> serial{0};
    // The pid separates processes and the counter separates items within one: process 4711 asks
    // for "org.kde.StatusNotifierItem-4711-1" first, then for "-2".
    bus_name_ = fmt::format("org.kde.StatusNotifierItem-{}-{}", ::getpid(), ++serial);
    GError* error = nullptr;
    node_ = g_dbus_node_info_new_for_xml(kItemXml, &error);
    if (!node_) return std::unexpected(take_error(error, "the item's interface does not parse"));
    // The setter slot is null because the properties are all declared read-only.
    static const GDBusInterfaceVTable vtable = {&StatusNotifierItem::on_method, &StatusNotifierItem::on_get_property,
                                                nullptr, {}};
    // Exported before the name is requested, so whoever sees the name already finds the object
    // behind it.
    object_id_ = g_dbus_connection_register_object(bus_, kStatusNotifierItemPath.data(), node_->interfaces[0], &vtable,
                                                   this, nullptr, &error);
    if (!object_id_) return std::unexpected(take_error(error, "the item could not be exported"));
    // A blocking call, so that a refusal is known before start() returns and the caller can turn
    // to another kind of icon.
    GVariant* reply = g_dbus_connection_call_sync(
        bus_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
        g_variant_new("(su)", bus_name_.c_str(), 4u /* DBUS_NAME_FLAG_DO_NOT_QUEUE */), G_VARIANT_TYPE("(u)"),
        G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &error);
    if (!reply) return std::unexpected(take_error(error, "the item's bus name was refused"));
    guint32 answer = 0;
    g_variant_get(reply, "(u)", &answer);
    g_variant_unref(reply);
    // 1 is the D-Bus answer for having become the primary owner. As queuing was declined, a name
    // held by someone else is reported at once as another number.
    if (answer != 1) return std::unexpected(fmt::format("the bus name {} is taken", bus_name_));
    // Must exist before set_menu, which hands its root item to this server.
    menu_server_ = dbusmenu_server_new(kTrayMenuPath.data());
    // Set before the watch begins, so a panel that reacts to the registration finds a complete
    // menu.
    if (auto set = set_menu(menu); !set) return set;
    // Called at once when a watcher is there, and again each time one appears.
    watch_id_ = g_bus_watch_name_on_connection(bus_, kStatusNotifierWatcherName.data(), G_BUS_NAME_WATCHER_FLAGS_NONE,
                                               &StatusNotifierItem::on_watcher_appeared, nullptr, this, nullptr);
    return {};
  }

  std::expected<void, std::string> set_tooltip(const std::string& tooltip) override {
    // Stored before the signal goes out, because the signal carries no text: the panel reads the
    // ToolTip property in response.
    tooltip_ = tooltip;
    return emit("NewToolTip");
  }

  std::expected<void, std::string> set_menu(std::span<const TrayMenuItem> items) override {
    DbusmenuMenuitem* root = dbusmenu_menuitem_new();
    if (!root) return std::unexpected(std::string("the menu could not be created"));
    for (const TrayMenuItem& item : items) {
      DbusmenuMenuitem* entry = dbusmenu_menuitem_new();
      if (!entry) {
        // The half-built tree is dropped and the server keeps the menu it had.
        g_object_unref(root);
        return std::unexpected(std::string("a menu item could not be created"));
      }
      dbusmenu_menuitem_property_set(entry, DBUSMENU_MENUITEM_PROP_LABEL, item.label.c_str());
      dbusmenu_menuitem_property_set_bool(entry, DBUSMENU_MENUITEM_PROP_ENABLED, item.enabled);
      // The entry gets its own copy of the id, freed together with it, and on_item_activated reads
      // it back from there.
      g_object_set_data_full(G_OBJECT(entry), kDbusmenuItemIdKey, g_strdup(item.id.c_str()), g_free);
      g_signal_connect(entry, DBUSMENU_MENUITEM_SIGNAL_ITEM_ACTIVATED, G_CALLBACK(&StatusNotifierItem::on_item_activated),
                       this);
      dbusmenu_menuitem_child_append(root, entry);
      // The parent took its own reference when the entry was appended, so releasing ours leaves
      // the root as the owner.
      g_object_unref(entry);
    }
    dbusmenu_server_set_root(menu_server_, root);
    // The former root is released only once the server has switched to the new one.
    if (root_) g_object_unref(root_);
    root_ = root;
    return {};
  }

  // The frame index is not needed here, since the pixels themselves travel over the bus.
  std::expected<void, std::string> set_icon(std::size_t, const TrayImage& image) override {
    image_ = image;
    // pixmap_ has to be rebuilt with each change of image_: pixmaps() takes the size from one and
    // the bytes from the other.
    pixmap_ = argb_pixmap(image_);
    return emit("NewIcon");
  }

 private:
  std::expected<void, std::string> emit(const char* signal) {
    GError* error = nullptr;
    // No destination means a broadcast to whoever listens. The null parameters fit NewToolTip and
    // NewIcon, which have no arguments; NewStatus is declared with one and could not be sent this
    // way.
    if (!g_dbus_connection_emit_signal(bus_, nullptr, kStatusNotifierItemPath.data(),
                                       kStatusNotifierItemInterface.data(), signal, nullptr, &error)) {
      return std::unexpected(take_error(error, "the item's signal was not sent"));
    }
    return {};
  }

  GVariant* pixmaps() const {
    // An image without a size is sent as an empty list, not as a pixmap of zero pixels.
    if (image_.width <= 0 || image_.height <= 0) return no_pixmaps();
    // The bytes are copied into the variant, so a later set_icon does not disturb a reply under
    // way. A 22 by 22 image carries 22 * 22 * 4 = 1936 of them.
    GVariant* bytes = g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, pixmap_.data(), pixmap_.size(), 1);
    GVariant* entry = g_variant_new("(ii@ay)", image_.width, image_.height, bytes);
    return g_variant_new_array(G_VARIANT_TYPE("(iiay)"), &entry, 1);
  }

  // Each call builds a new variant, and GDBus takes it over as the reply.
  GVariant* property(std::string_view name) const {
    if (name == "Category") return g_variant_new_string("ApplicationStatus");
    if (name == "Id") return g_variant_new_string(id_.c_str());
    if (name == "Title") return g_variant_new_string(title_.c_str());
    if (name == "Status") return g_variant_new_string("Active");
    if (name == "WindowId") return g_variant_new_int32(0);
    if (name == "IconPixmap") return pixmaps();
    if (name == "OverlayIconPixmap" || name == "AttentionIconPixmap") return no_pixmaps();
    // The four parts are icon name, pixmaps, title and description. The tooltip goes in as the
    // title, and the rest stays empty.
    if (name == "ToolTip") return g_variant_new("(s@a(iiay)ss)", "", no_pixmaps(), tooltip_.c_str(), "");
    // Tells the panel that the item is more than a menu, so a plain click can arrive as Activate.
    if (name == "ItemIsMenu") return g_variant_new_boolean(FALSE);
    if (name == "Menu") return g_variant_new_object_path(kTrayMenuPath.data());
    return g_variant_new_string("");  // the icon names: the picture comes as pixmaps
  }

  static GVariant* on_get_property(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* name,
                                   GError**, gpointer self) {
    return static_cast<StatusNotifierItem*>(self)->property(name);
  }

  static void on_method(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method, GVariant*,
                        GDBusMethodInvocation* invocation, gpointer data) {
    auto* self = static_cast<StatusNotifierItem*>(data);
    // Answered before the handler runs, so the panel does not wait for whatever the handler does.
    // Scroll is answered too, though nothing follows from it. This call also uses up the
    // invocation, so it must not be touched again.
    g_dbus_method_invocation_return_value(invocation, nullptr);
    const std::string_view name = method;
    // Only the button is filled in; the x and y that the panel sends are not read.
    TrayIconEvent event;
    if (name == "Activate") {
      event.button = TrayMouseButton::left;
    } else if (name == "SecondaryActivate") {
      event.button = TrayMouseButton::middle;
    } else if (name == "ContextMenu") {
      event.button = TrayMouseButton::right;
    } else {
      return;  // Scroll
    }
    if (self->handlers_.on_icon) self->handlers_.on_icon(event);
  }

  static void on_item_activated(DbusmenuMenuitem* item, guint, gpointer data) {
    auto* self = static_cast<StatusNotifierItem*>(data);
    const auto* id = static_cast<const char*>(g_object_get_data(G_OBJECT(item), kDbusmenuItemIdKey));
    if (id && self->handlers_.on_menu) self->handlers_.on_menu(id);
  }

  static void on_watcher_appeared(GDBusConnection* bus, const gchar*, const gchar*, gpointer data) {
    auto* self = static_cast<StatusNotifierItem*>(data);
    // Sent without waiting, and the answer is not looked at. The item passes its bus name, from
    // which the panel reaches the exported object.
    g_dbus_connection_call(bus, kStatusNotifierWatcherName.data(), kStatusNotifierWatcherPath.data(),
                           kStatusNotifierWatcherName.data(), "RegisterStatusNotifierItem",
                           g_variant_new("(s)", self->bus_name_.c_str()), nullptr, G_DBUS_CALL_FLAGS_NONE, -1, nullptr,
                           nullptr, nullptr);
  }

  GDBusConnection* bus_;
  std::string id_;
  // Takes the first tooltip and stays as it is; set_tooltip changes only tooltip_.
  std::string title_;
  std::string tooltip_;
  TrayHandlers handlers_;
  TrayImage image_;
  std::vector<std::uint8_t> pixmap_;
  std::string bus_name_;
  GDBusNodeInfo* node_ = nullptr;
  // GLib's registration and watch ids are never zero, so zero here means there is nothing to undo.
  guint object_id_ = 0;
  guint watch_id_ = 0;
  DbusmenuServer* menu_server_ = nullptr;
  DbusmenuMenuitem* root_ = nullptr;
};

}  // namespace

bool status_notifier_watcher_present() {
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  if (!bus) return false;
  GVariant* reply = g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                "org.freedesktop.DBus", "NameHasOwner",
                                                g_variant_new("(s)", kStatusNotifierWatcherName.data()),
                                                G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
  // The reply is a value of its own, so the connection can be released before it is read.
  g_object_unref(bus);
  // A failed call counts as "no watcher", the same answer as an unreachable bus.
  if (!reply) return false;
  gboolean owned = FALSE;
  g_variant_get(reply, "(b)", &owned);
  g_variant_unref(reply);
  return owned;
}

std::expected<std::shared_ptr<TrayBackend>, std::string> create_status_notifier_item(const TrayIconSpec& spec) {
  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (!bus) return std::unexpected("the session bus is not reachable: " + take_error(error, "no address"));
  // The item now owns the bus reference. If start() fails, dropping the item releases it along
  // with whatever was already registered.
  auto item = std::make_shared<StatusNotifierItem>(bus, spec);
  if (auto started = item->start(spec.menu); !started) return std::unexpected(std::move(started.error()));
  return item;
}

}  // namespace zelto::tray
