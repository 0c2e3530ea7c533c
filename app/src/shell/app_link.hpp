#pragma once
// A handle on the application for what lives among the application's own managed
// states (the page's event channel of the knowledge layer, the window interface of the
// layers below): holding the application itself there would keep it alive for ever, so
// they hold this link, which the program lets go once the event loop has ended.

#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "app/src/webshell/app.hpp"

namespace zelto::shell {

class AppLink {
 public:
  explicit AppLink(webshell::App app) : app_(std::move(app)) {}

  /// The application, or none once the link was let go.
  std::optional<webshell::App> app() const {
    const std::lock_guard lock(mutex_);
    return app_;
  }

  /// Lets go of the application; every later `app()` answers none.
  void release() {
    std::optional<webshell::App> gone;
    const std::lock_guard lock(mutex_);
    gone.swap(app_);
  }

 private:
  mutable std::mutex mutex_;
  std::optional<webshell::App> app_;
};

/// The link registered with `app`, registering a new one the first time.
std::shared_ptr<AppLink> app_link(const webshell::App& app);

}  // namespace zelto::shell
