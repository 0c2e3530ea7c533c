/*
 * Passes a URL to GIO's launcher and returns its error as text, copied before the GError is freed.
 * The view is copied first because GIO needs a terminated string.
 */
#include "app/src/shell/url_opener.hpp"

#include <gio/gio.h>

namespace zelto::shell {

std::expected<void, std::string> open_with_default_handler(std::string_view url) {
  const std::string uri(url);
  GError* error = nullptr;
  if (g_app_info_launch_default_for_uri(uri.c_str(), nullptr, &error)) return {};
  std::string text = error != nullptr && error->message != nullptr ? error->message : "the URL could not be opened";
  g_clear_error(&error);
  return std::unexpected(std::move(text));
}

}  // namespace zelto::shell
