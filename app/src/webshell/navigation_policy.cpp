#include "app/src/webshell/navigation_policy.hpp"

#include "app/src/webui/page_capability.hpp"
#include "kl/js/ascii_case.hpp"

namespace zelto::webshell {

namespace {

// The URL's scheme compared without ASCII case ("MAILTO:" is a mail link too).
bool has_scheme(std::string_view url, std::string_view scheme) {
  if (url.size() <= scheme.size() || url[scheme.size()] != ':') return false;
  return ovik_kl::js::equals_ignoring_ascii_case(url.substr(0, scheme.size()), scheme);
}

// about:blank itself (a fragment or query may follow), not about:srcdoc or others.
bool is_about_blank(std::string_view url) {
  constexpr std::string_view kBlank = "about:blank";
  return url == kBlank || (url.starts_with(kBlank) && (url[kBlank.size()] == '#' || url[kBlank.size()] == '?'));
}

}  // namespace

NavigationRoute navigation_route(std::string_view url, bool new_window) {
  if (has_scheme(url, "mailto") || has_scheme(url, "tel")) return NavigationRoute::open_url;
  if (new_window) return has_scheme(url, "https") ? NavigationRoute::open_external : NavigationRoute::refuse;
  if (webui::is_app_origin(url) || is_about_blank(url)) return NavigationRoute::load;
  return NavigationRoute::refuse;
}

}  // namespace zelto::webshell
