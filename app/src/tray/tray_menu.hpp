#pragma once
// The tray's menu: the update item the updater offers and the menu shown for one state
// of the tray (the status line while the sources work, "Show", the update item, "Quit").

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zelto::tray {

inline constexpr std::string_view kStatusItemId = "status";
inline constexpr std::string_view kShowItemId = "show";
inline constexpr std::string_view kRestartUpdateItemId = "restart-update";
inline constexpr std::string_view kInstallUpdateItemId = "install-update";
inline constexpr std::string_view kQuitItemId = "quit";

/// The menu's update item: none, restart into an installed update, install a waiting one.
enum class UpdateOffer { none = 0, restart = 1, install = 2 };

/// The offer of a numeric code: 0 none, 1 restart, any other value install.
UpdateOffer update_offer_from_code(int code);

/// One plain text entry of the menu, without an accelerator.
struct TrayMenuItem {
  std::string label;
  std::string id;
  bool enabled = true;
  bool operator==(const TrayMenuItem&) const = default;
};

/// In order: the status line (disabled) when there is one, "Show", "Restart to update"
/// or "Install update" by the offer, "Quit".
std::vector<TrayMenuItem> tray_menu_items(const std::optional<std::string>& status, UpdateOffer offer);

}  // namespace zelto::tray
