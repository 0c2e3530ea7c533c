#pragma once
// The tray icon as a status notifier item of our own on the session bus
// (org.kde.StatusNotifierItem over GDBus, its menu through libdbusmenu-glib): tooltip,
// picture as pixmaps, and the host's Activate as a left click. The item registers with
// the watcher, and again whenever a watcher appears (the desktop's panel restarted).

#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include "app/src/tray/tray_backend.hpp"

namespace zelto::tray {

inline constexpr std::string_view kStatusNotifierWatcherName = "org.kde.StatusNotifierWatcher";
inline constexpr std::string_view kStatusNotifierWatcherPath = "/StatusNotifierWatcher";
inline constexpr std::string_view kStatusNotifierItemInterface = "org.kde.StatusNotifierItem";
inline constexpr std::string_view kStatusNotifierItemPath = "/StatusNotifierItem";
inline constexpr std::string_view kTrayMenuPath = "/MenuBar";

/// Whether a watcher owns its name on the session bus; false without a session bus.
bool status_notifier_watcher_present();

/// Owns "org.kde.StatusNotifierItem-<pid>-<n>", exports the item and its menu and
/// registers with the watcher. Fails without a session bus or when the name or the
/// object cannot be had. Main thread; the item's calls arrive on the main loop.
std::expected<std::shared_ptr<TrayBackend>, std::string> create_status_notifier_item(const TrayIconSpec& spec);

}  // namespace zelto::tray
