#include "app/src/shell/desktop_notifications.hpp"

#include <gio/gio.h>

#include <string_view>
#include <utility>

namespace zelto::shell {

namespace {

// The service's own wait for an answer: long enough for a service that is started on
// demand, short enough not to hold the notice task for long.
constexpr int kCallTimeoutMs = 10'000;

std::string error_text(GError* error) {
  std::string text = error != nullptr && error->message != nullptr ? error->message : "unknown error";
  if (error != nullptr) g_error_free(error);
  return text;
}

class FreedesktopNotifier final : public lib::DesktopNotifier {
 public:
  explicit FreedesktopNotifier(std::string app_name) : app_name_(std::move(app_name)) {}

  std::expected<void, std::string> notify(std::string_view title, std::string_view body) override {
    GError* error = nullptr;
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    if (bus == nullptr) return std::unexpected(error_text(error));
    const std::string summary(title);
    const std::string text(body);
    GVariantBuilder actions;
    g_variant_builder_init(&actions, G_VARIANT_TYPE("as"));
    GVariantBuilder hints;
    g_variant_builder_init(&hints, G_VARIANT_TYPE("a{sv}"));
    // Notify(app_name, replaces_id, app_icon, summary, body, actions, hints, expire_timeout):
    // no notification replaced, no icon of our own and the service's timeout (-1).
    GVariant* parameters = g_variant_new("(susssasa{sv}i)", app_name_.c_str(), 0u, "", summary.c_str(), text.c_str(),
                                         &actions, &hints, -1);
    GVariant* answer = g_dbus_connection_call_sync(
        bus, "org.freedesktop.Notifications", "/org/freedesktop/Notifications", "org.freedesktop.Notifications",
        "Notify", parameters, G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs, nullptr, &error);
    g_object_unref(bus);
    if (answer == nullptr) return std::unexpected(error_text(error));
    g_variant_unref(answer);
    return {};
  }

 private:
  std::string app_name_;
};

}  // namespace

std::shared_ptr<lib::DesktopNotifier> freedesktop_notifier(std::string app_name) {
  return std::make_shared<FreedesktopNotifier>(std::move(app_name));
}

}  // namespace zelto::shell
