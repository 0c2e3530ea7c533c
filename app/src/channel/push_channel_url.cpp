#include "app/src/channel/push_channel_url.hpp"

#include "kl/js/text.hpp"

namespace zelto::channel {

std::optional<std::string> push_channel_url(std::string_view cloud_auth_url) {
  // The address is trimmed of Unicode White_Space, a no-break space included.
  auto url = runner::parse_url(ovik_kl::js::trim_unicode_white_space(cloud_auth_url));
  if (!url) return std::nullopt;
  if (url->scheme == "http") {
    url->scheme = "ws";
  } else if (url->scheme == "https") {
    url->scheme = "wss";
  } else {
    return std::nullopt;
  }
  // Both pairs share their default ports (80, 443), so a port the parser left out
  // stays the right one.
  url->path = {"account", "ws"};
  url->query.reset();
  url->fragment.reset();
  return url->href();
}

std::expected<runner::Url, std::string> push_channel_check_url(std::string_view channel_url,
                                                               const std::optional<net::LocalCloudEndpoint>& local) {
  auto url = runner::parse_url(channel_url);
  if (!url) return std::unexpected("url_not_allowed: " + std::string(runner::url_error_text(url.error())));
  runner::Url credential_form = *url;
  if (url->scheme == "ws") {
    credential_form.scheme = "http";
  } else if (url->scheme == "wss") {
    credential_form.scheme = "https";
  } else {
    return std::unexpected("url_not_allowed: scheme " + url->scheme);
  }
  if (auto allowed = net::credential_url_allowed(credential_form, "session", local); !allowed) {
    return std::unexpected(std::move(allowed.error()));
  }
  return *url;
}

}  // namespace zelto::channel
