#pragma once
// Which tray icon the desktop gets: our status notifier item, whether or not a watcher
// is on the session bus yet (it registers when one appears); the appindicator library
// only where the bus does not take our item; where neither can be had, the program runs
// without an icon rather than not at all (its window is reached by a second launch).

#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include "app/src/tray/tray_backend.hpp"

namespace zelto::tray {

inline constexpr std::string_view kTrayLogTarget = "app_lib::tray";

/// The kind of icon `create_desktop_tray` made.
enum class DesktopTrayKind { status_notifier, appindicator, none };

struct DesktopTray {
  std::shared_ptr<TrayBackend> backend;
  DesktopTrayKind kind = DesktopTrayKind::none;
};

/// First removes the appindicator frame folders of ended processes. Then the status
/// notifier item; when the bus does not take it, the appindicator fallback with a
/// warning that names the item's failure; when that does not load either, a warning
/// "the tray icon is not shown: <reasons>" and an icon that shows nothing. Main thread.
std::expected<DesktopTray, std::string> create_desktop_tray(const TrayIconSpec& spec);

}  // namespace zelto::tray
