/*
 * Maps the updater's code to an offer and builds a new item list for each call, without keeping
 * any state.
 */
#include "app/src/tray/tray_menu.hpp"

namespace zelto::tray {

UpdateOffer update_offer_from_code(int code) {
  if (code == 0) return UpdateOffer::none;
  if (code == 1) return UpdateOffer::restart;
  return UpdateOffer::install;
}

std::vector<TrayMenuItem> tray_menu_items(const std::optional<std::string>& status, UpdateOffer offer) {
  std::vector<TrayMenuItem> items;
  // The id stays the same whatever the text. With no status and no offer the list is just Show and
  // Quit.
  if (status) items.push_back({*status, std::string(kStatusItemId), false});
  items.push_back({"Show", std::string(kShowItemId), true});
  if (offer == UpdateOffer::restart) items.push_back({"Restart to update", std::string(kRestartUpdateItemId), true});
  if (offer == UpdateOffer::install) items.push_back({"Install update", std::string(kInstallUpdateItemId), true});
  items.push_back({"Quit", std::string(kQuitItemId), true});
  return items;
}

}  // namespace zelto::tray
