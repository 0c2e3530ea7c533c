#include "app/src/tray/desktop_tray.hpp"

#include <utility>

#include "app/src/tray/appindicator_tray.hpp"
#include "app/src/tray/status_notifier.hpp"
#include "kl/core/trace.hpp"

namespace zelto::tray {

namespace {

// Where the desktop has no tray at all: every call succeeds and shows nothing.
class NoTrayIcon final : public TrayBackend {
 public:
  std::expected<void, std::string> set_tooltip(const std::string&) override { return {}; }
  std::expected<void, std::string> set_menu(std::span<const TrayMenuItem>) override { return {}; }
  std::expected<void, std::string> set_icon(std::size_t, const TrayImage&) override { return {}; }
};

}  // namespace

std::expected<DesktopTray, std::string> create_desktop_tray(const TrayIconSpec& spec) {
  // Whichever icon this start shows, the fallback's frames that killed runs left go.
  remove_dead_appindicator_frame_folders(appindicator_runtime_folder(), spec.id);
  // Our item also when no watcher is there yet: it registers once one appears (a panel
  // that starts after the program), and it carries the tooltip the library lacks.
  auto item = create_status_notifier_item(spec);
  if (item) return DesktopTray{std::move(*item), DesktopTrayKind::status_notifier};
  auto indicator = create_appindicator_tray(spec);
  if (indicator) {
    ovik_kl::tracing_logger(kTrayLogTarget)
        ->warn("the tray icon comes from libayatana-appindicator3: the status notifier item was not exported ({})",
               item.error());
    return DesktopTray{std::move(*indicator), DesktopTrayKind::appindicator};
  }
  ovik_kl::tracing_logger(kTrayLogTarget)
      ->warn("the tray icon is not shown: the status notifier item was not exported ({}), and {}", item.error(),
             indicator.error());
  return DesktopTray{std::make_shared<NoTrayIcon>(), DesktopTrayKind::none};
}

}  // namespace zelto::tray
