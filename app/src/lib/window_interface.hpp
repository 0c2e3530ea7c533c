#pragma once
// What the layers below the shell may ask of its windows: hand a URL to the desktop's
// browser, and bring the main window to the user. The shell implements it; the layers
// below reach the windows through nothing else.

#include <expected>
#include <string>
#include <string_view>

namespace zelto::lib {

/// The refusal of a URL that the browser may not be handed.
inline constexpr std::string_view kOnlyHttpsUrlsRefusal = "refused: only https URLs may be opened";

/// Whether the browser may be handed `url`: it begins with "https://" exactly (the scheme
/// in lower case). Every caller of open_external_url checks this first.
inline bool may_open_in_browser(std::string_view url) { return url.starts_with("https://"); }

class WindowInterface {
 public:
  virtual ~WindowInterface() = default;

  /// Hands `url` to the desktop's default URL handler (the browser); the handler's
  /// failure is its error text. The caller has already checked that the network is
  /// available in the context and may_open_in_browser.
  virtual std::expected<void, std::string> open_external_url(std::string_view url) = 0;

  /// Shows, raises and focuses the main window, creating it later on a task when it does
  /// not exist yet. Never fails towards the caller and may be called from any thread.
  virtual void show_main_window() = 0;
};

}  // namespace zelto::lib
