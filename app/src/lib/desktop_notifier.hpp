#pragma once
// What the layers below the shell may ask of the desktop's notification service: show
// one notification with a title and a body. The shell implements it over the session
// bus; the layers below reach the desktop's notifications through nothing else.

#include <expected>
#include <string>
#include <string_view>

namespace zelto::lib {

class DesktopNotifier {
 public:
  virtual ~DesktopNotifier() = default;

  /// Shows `title` and `body` with the service's default icon, urgency and timeout; the
  /// failure is the service's error text. May be called from any thread; it waits for
  /// the service's answer.
  virtual std::expected<void, std::string> notify(std::string_view title, std::string_view body) = 0;
};

}  // namespace zelto::lib
