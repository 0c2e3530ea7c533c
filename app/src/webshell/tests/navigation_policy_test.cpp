/*
 * Checks, as one table, where a navigation goes: loaded in the window, handed to the desktop or
 * the browser, or refused. The route depends on both the URL and whether a new window was asked
 * for, so some URLs appear twice with different answers.
 */
#include "app/src/webshell/navigation_policy.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace zelto::webshell {
namespace {

TEST(NavigationPolicy, TheWindowKeepsToTheProgramsOriginAndHandsLinksToTheDesktop) {
  // One navigation request and the route expected for it; new_window marks a request for a window
  // of its own.
  struct Case {
    std::string url;
    bool new_window;
    NavigationRoute route;
  };
  // The same kind of URL can change route with the flag: https is refused in place but goes to
  // open_external as a new window, while the program's own page loads in place and is refused as a
  // new window. Near misses guard against loose prefix matching: about:blankx is not about:blank,
  // and telnet: is not tel:. MAILTO: shows that the scheme's case does not matter, and the empty
  // URL is refused.
  const std::vector<Case> cases = {
      {"zelto-app://localhost/index.html", false, NavigationRoute::load},
      {"zelto-app://localhost/setup/projects?x#y", false, NavigationRoute::load},
      {"about:blank", false, NavigationRoute::load},
      {"about:blank#top", false, NavigationRoute::load},
      // Another host of the scheme, other about: pages, the world, local files.
      {"zelto-app://elsewhere/index.html", false, NavigationRoute::refuse},
      {"about:srcdoc", false, NavigationRoute::refuse},
      {"about:blankx", false, NavigationRoute::refuse},
      {"https://example.test/", false, NavigationRoute::refuse},
      {"http://127.0.0.1:5173/", false, NavigationRoute::refuse},
      {"file:///etc/passwd", false, NavigationRoute::refuse},
      {"data:text/html,<p>x</p>", false, NavigationRoute::refuse},
      {"javascript:alert(1)", false, NavigationRoute::refuse},
      {"mailto:someone@example.test", false, NavigationRoute::open_url},
      {"MAILTO:someone@example.test", false, NavigationRoute::open_url},
      {"tel:+4930123456", false, NavigationRoute::open_url},
      // A new window is never opened: https goes to the browser, the rest is dropped.
      {"https://example.test/docs", true, NavigationRoute::open_external},
      {"mailto:someone@example.test", true, NavigationRoute::open_url},
      {"tel:+4930123456", true, NavigationRoute::open_url},
      {"http://example.test/", true, NavigationRoute::refuse},
      {"zelto-app://localhost/index.html", true, NavigationRoute::refuse},
      {"ftp://example.test/", true, NavigationRoute::refuse},
      {"telnet://example.test/", true, NavigationRoute::refuse},
      {"", false, NavigationRoute::refuse},
  };
  // The failure message carries the URL and the flag, since the URL alone may not identify the
  // row.
  for (const Case& c : cases) {
    EXPECT_EQ(navigation_route(c.url, c.new_window), c.route) << c.url << (c.new_window ? " (new window)" : "");
  }
}

}  // namespace
}  // namespace zelto::webshell
