#pragma once
// The page's own URL scheme: every resource of the embedded page is answered by one
// handler that the program plugs in. Until the page's asset handler is plugged, a stub
// page stands in.

#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zelto::webshell {

/// The scheme of the page's resources: a page path p is "zelto-app://localhost/" + p.
inline constexpr std::string_view kAssetScheme = "zelto-app";
inline constexpr std::string_view kAssetOrigin = "zelto-app://localhost";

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

/// The stand-in page: "/" and "/index.html" answer a small HTML page titled "Zelto";
/// every other path answers 404.
AssetResponse stub_page_asset(const AssetRequest& request);

}  // namespace zelto::webshell
