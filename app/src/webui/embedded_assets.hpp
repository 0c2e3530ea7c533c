#pragma once
// The page the program carries inside itself: its files stored Brotli-compressed in a
// table the build writes (tools/embed_web_assets.cpp), the hashes of its scripts for the
// policy header, the request handler of the app origin, and the raw window icon.
// Nothing of the page is read from disk at run time.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/src/webui/csp.hpp"

namespace zelto::webui {

/// One stored file: its absolute path and its Brotli stream.
struct StoredAsset {
  std::string_view path;
  std::span<const std::uint8_t> stored;
};

/// A static, read-only asset set; the generated tables live until the process ends.
struct EmbeddedAssetSet {
  /// Absolute path ("/index.html") -> the file's Brotli stream. Files with equal bytes
  /// share one stream.
  std::map<std::string, std::span<const std::uint8_t>, std::less<>> assets;
  std::vector<CspHash> global_hashes;
  std::map<std::string, std::vector<CspHash>, std::less<>> page_hashes;
  /// Absolute path -> the length of the plain bytes, so that a stream decodes once into
  /// a buffer of the right size. A path without an entry decodes into a growing buffer.
  std::map<std::string, std::size_t, std::less<>> plain_sizes;

  /// Plain bytes, decompressed anew; a path without "/" first gets one. None for a
  /// path that is not in the set, or for a stream that does not decode to its plain size.
  std::optional<std::string> get(std::string_view path) const;
  /// The global hashes, then the page's own.
  std::vector<CspHash> csp_hashes(std::string_view html_path) const;
};

/// A picture as 8-bit red, green, blue, alpha, rows from the top; `rgba` holds
/// width * height * 4 bytes.
struct RawIcon {
  std::uint32_t width = 0, height = 0;
  std::span<const std::uint8_t> rgba;
};

struct AssetAnswer {
  int status = 200;
  std::string content_type;
  std::string body;
  /// Every header of the answer, "Content-Type" included.
  std::vector<std::pair<std::string, std::string>> headers;
};

/// The request handler of the app origin: the asset at `request_path` (after one
/// trailing "/" is removed and the rest percent-decoded), else the path + ".html", the
/// path + "/index.html", and finally "index.html", which the page's router takes over.
/// An HTML answer carries the policy header when `csp` is set. Every answer carries
/// "Access-Control-Allow-Origin" = `calling_origin`; a set without "index.html" answers
/// 500 "asset not found: " + path.
AssetAnswer get_asset(const EmbeddedAssetSet& set, const std::optional<CspDirectives>& csp,
                      std::string_view request_path, std::string_view calling_origin);

/// "name sources; name sources" with the script hashes appended to "script-src" and the
/// style hashes to "style-src" (each made, and given "'self'" first, when hashes come).
std::string csp_header(const CspDirectives& directives, const std::vector<CspHash>& hashes);

/// The program's page, written by the host tool from the built dist (library
/// zelto_webui_page).
const EmbeddedAssetSet& embedded_web_assets();
/// The 32 x 32 icon of the program's windows (library zelto_webui_page).
RawIcon embedded_window_icon();

}  // namespace zelto::webui
