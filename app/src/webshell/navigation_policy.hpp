#pragma once
// Where a navigation of a window's page goes. The page's bridge and its grants belong to
// the program's own origin, so a window never leaves it: links to the world are handed to
// the desktop (https in the browser, mail and telephone links to their handlers) and the
// window itself stays on the page.

#include <string_view>

namespace zelto::webshell {

enum class NavigationRoute {
  /// The window loads it: the program's own origin, or about:blank.
  load,
  /// An https link that asked for a new window: to the program's browser opener.
  open_external,
  /// A mailto: or tel: link: to the desktop's URL handler.
  open_url,
  /// Anything else: refused (a navigation of the window) or dropped (a new window).
  refuse,
};

/// The route of `url` (as the web view normalised it: the scheme in lower case) for a
/// navigation of the window itself, or, with `new_window`, a request for a new window
/// (target=_blank, window.open). The shell opens no window of its own for the page.
NavigationRoute navigation_route(std::string_view url, bool new_window);

}  // namespace zelto::webshell
