#pragma once
// The desktop program's usage events and the analytics properties each one carries.

#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace zelto::telemetry {

/// The value of one analytics property.
using PropertyValue = std::variant<double, bool, std::string>;

struct EventProperty {
  std::string name;
  PropertyValue value;
  bool operator==(const EventProperty&) const = default;
};

/// The main window came in front of the user.
struct AppOpened {
  /// The program was started hidden by the login item.
  bool started_by_login_item = false;
};
struct ScreenOpened {
  std::string screen;
};
struct SyncFinished {
  std::string source;
  std::string result;
  double duration_s = 0;
};
struct FirstBuildFinished {
  double duration_s = 0;
};
struct ErrorShown {
  std::string code;
};

using AppEvent = std::variant<AppOpened, ScreenOpened, SyncFinished, FirstBuildFinished, ErrorShown>;

/// "app_opened", "screen_opened", "sync_finished", "first_build_finished", "error_shown".
std::string_view app_event_name(const AppEvent& event);

/// The event's properties in order: app_opened "source" ("login_item" or "user");
/// screen_opened "screen"; sync_finished "source", "result", "duration_s";
/// first_build_finished "duration_s"; error_shown "code". Texts are moved out of the
/// event; numbers are passed as they are (the analytics capture checks them).
std::vector<EventProperty> app_event_properties(AppEvent&& event);

}  // namespace zelto::telemetry
