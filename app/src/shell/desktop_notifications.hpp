#pragma once
// The desktop's notifications through the freedesktop notification service on the
// session bus (org.freedesktop.Notifications), for the briefing notice.

#include <memory>
#include <string>

#include "app/src/lib/desktop_notifier.hpp"

namespace zelto::shell {

/// A notifier that sends each notification as the program `app_name`, with the
/// service's defaults for icon, urgency and timeout. The bus is reached at each call, so
/// a service that starts later is found then; its failure is the bus's error text.
std::shared_ptr<lib::DesktopNotifier> freedesktop_notifier(std::string app_name);

}  // namespace zelto::shell
