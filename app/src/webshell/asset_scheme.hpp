#pragma once
// The page's own URL scheme: every resource of the embedded page is answered by one
// handler that the program plugs in (the embedded assets). A shell built without one
// shows a stub page.

#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/src/webui/page_capability.hpp"

namespace zelto::webshell {

/// The scheme of the page's resources, the program's own origin: a page path p is
/// "zelto-app://localhost/" + p. The page capability grants commands to this origin
/// only, so both come from there.
inline constexpr std::string_view kAssetScheme = webui::kAppScheme;
inline constexpr std::string_view kAssetOrigin = webui::kAppOrigin;

/// The URL of the page path `path` ("index.html", "/assets/a.js"); an absolute URL
/// (anything with "://") is answered as it is.
std::string asset_url(std::string_view path);

struct AssetRequest {
  std::string url;
  /// The path of the URL, "/" first ("/index.html"), without query or fragment.
  std::string path;
  std::string method;
};

struct AssetResponse {
  int status = 200;
  std::string content_type = "text/html; charset=utf-8";
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;
};

/// Answers one resource request; runs on the main thread.
using AssetHandler = std::function<AssetResponse(const AssetRequest& request)>;

/// The page of an application given no asset handler: "/" and "/index.html" answer a
/// small HTML page titled "Zelto"; every other path answers 404.
AssetResponse stub_page_asset(const AssetRequest& request);

}  // namespace zelto::webshell
