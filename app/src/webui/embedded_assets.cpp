#include "app/src/webui/embedded_assets.hpp"

#include <brotli/decode.h>

#include <algorithm>
#include <memory>

#include "connectors/runner/platform/ascii.hpp"
#include "connectors/runner/platform/url.hpp"
#include "kl/core/trace.hpp"
#include "kl/js/utf16.hpp"

namespace zelto::webui {

namespace {

constexpr std::string_view kAssetLogTarget = "app_lib::webui";
constexpr std::string_view kPngSignature{"\x89PNG\r\n\x1a\n", 8};

/// Decodes a stream whose plain length the table records: the decoder writes straight
/// into the answer's buffer, once. A stream that ends early, runs long or is corrupt
/// gives none.
std::optional<std::string> decode_exact(std::span<const std::uint8_t> stream, std::size_t plain_size) {
  std::string plain;
  bool decoded_whole = false;
  // The size handed to the callback is not used: GCC 12's library passes the grown
  // capacity there, not the size asked for.
  plain.resize_and_overwrite(plain_size, [&](char* out, std::size_t) {
    std::size_t written = plain_size;
    decoded_whole = BrotliDecoderDecompress(stream.size(), stream.data(), &written,
                                            reinterpret_cast<std::uint8_t*>(out)) == BROTLI_DECODER_RESULT_SUCCESS &&
                    written == plain_size;
    return decoded_whole ? plain_size : 0;
  });
  if (!decoded_whole) return std::nullopt;
  return plain;
}

/// Decodes a stream of unknown plain length (a set written by hand) into a growing buffer.
std::optional<std::string> decode_growing(std::span<const std::uint8_t> stream) {
  const std::unique_ptr<BrotliDecoderState, decltype(&BrotliDecoderDestroyInstance)> decoder(
      BrotliDecoderCreateInstance(nullptr, nullptr, nullptr), &BrotliDecoderDestroyInstance);
  if (!decoder) return std::nullopt;
  std::string plain;
  std::size_t available_in = stream.size();
  const std::uint8_t* next_in = stream.data();
  for (;;) {
    const std::size_t used = plain.size();
    plain.resize(std::max<std::size_t>(used * 2, 4096));
    std::size_t available_out = plain.size() - used;
    auto* next_out = reinterpret_cast<std::uint8_t*>(plain.data() + used);
    const BrotliDecoderResult result = BrotliDecoderDecompressStream(decoder.get(), &available_in, &next_in,
                                                                     &available_out, &next_out, nullptr);
    plain.resize(plain.size() - available_out);
    if (result == BROTLI_DECODER_RESULT_SUCCESS) {
      if (available_in != 0) return std::nullopt;
      return plain;
    }
    if (result != BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT) return std::nullopt;
  }
}

std::string with_leading_slash(std::string_view path) {
  std::string absolute;
  if (!path.starts_with('/')) absolute += '/';
  absolute += path;
  return absolute;
}

/// The content type of an answer: a PNG by its signature, the rest by the extension.
std::string_view content_type_of(std::string_view path, std::string_view bytes) {
  if (bytes.starts_with(kPngSignature)) return "image/png";
  const std::size_t slash = path.rfind('/');
  const std::size_t dot = path.rfind('.');
  if (dot != std::string_view::npos && (slash == std::string_view::npos || dot > slash)) {
    const std::string extension = runner::ascii_lowered(path.substr(dot + 1));
    if (extension == "html") return "text/html";
    if (extension == "js" || extension == "mjs") return "text/javascript";
    if (extension == "css") return "text/css";
    if (extension == "png") return "image/png";
  }
  return "application/octet-stream";
}

/// Whether the space-separated sources name `source` (bytes compared).
bool names_source(std::string_view sources, std::string_view source) {
  std::size_t start = 0;
  while (start < sources.size()) {
    std::size_t end = sources.find(' ', start);
    if (end == std::string_view::npos) end = sources.size();
    if (sources.substr(start, end - start) == source) return true;
    start = end + 1;
  }
  return false;
}

}  // namespace

std::optional<std::string> EmbeddedAssetSet::get(std::string_view path) const {
  std::string made_absolute;
  if (!path.starts_with('/')) {
    made_absolute = with_leading_slash(path);
    path = made_absolute;
  }
  const auto stored = assets.find(path);
  if (stored == assets.end()) return std::nullopt;
  const auto size = plain_sizes.find(path);
  std::optional<std::string> plain =
      size != plain_sizes.end() ? decode_exact(stored->second, size->second) : decode_growing(stored->second);
  if (!plain) {
    // The tool checks every stream when it writes the table; one that fails here is a
    // build fault, so it is loud rather than a quiet fall back to the page.
    ovik_kl::tracing_logger(kAssetLogTarget)->error("the embedded asset {} does not decode", path);
  }
  return plain;
}

std::vector<CspHash> EmbeddedAssetSet::csp_hashes(std::string_view html_path) const {
  std::vector<CspHash> hashes = global_hashes;
  std::string made_absolute;
  if (!html_path.starts_with('/')) {
    made_absolute = with_leading_slash(html_path);
    html_path = made_absolute;
  }
  if (const auto own = page_hashes.find(html_path); own != page_hashes.end()) {
    hashes.insert(hashes.end(), own->second.begin(), own->second.end());
  }
  return hashes;
}

std::string csp_header(const CspDirectives& directives, const std::vector<CspHash>& hashes) {
  const auto script_src = directives.find("script-src");
  const auto style_src = directives.find("style-src");
  bool script_hashes = false;
  bool style_hashes = false;
  // A bound of the header's length: each directive with its separator and space, each
  // hash with its space, and for each side "'self'" and a directive made for it.
  std::size_t bound = 2 * sizeof("; script-src 'self'");
  for (const CspHash& hash : hashes) {
    (hash.kind == CspHash::Kind::script ? script_hashes : style_hashes) = true;
    bound += hash.source.size() + 1;
  }
  for (const auto& [name, sources] : directives) bound += name.size() + sources.size() + 3;

  std::string header;
  // The size handed to the callback is not used (GCC 12's library may pass more).
  header.resize_and_overwrite(bound, [&](char* out, std::size_t) {
    char* at = out;
    const auto put = [&](std::string_view text) { at = std::copy(text.begin(), text.end(), at); };
    const auto directive = [&](std::string_view name, std::string_view sources, bool extend, CspHash::Kind kind) {
      if (at != out) put("; ");
      put(name);
      if (!sources.empty()) {
        put(" ");
        put(sources);
      }
      if (!extend) return;
      if (!names_source(sources, "'self'")) put(" 'self'");
      for (const CspHash& hash : hashes) {
        if (hash.kind != kind) continue;
        put(" ");
        put(hash.source);
      }
    };
    for (auto entry = directives.begin(); entry != directives.end(); ++entry) {
      if (entry == script_src) {
        directive(entry->first, entry->second, script_hashes, CspHash::Kind::script);
      } else if (entry == style_src) {
        directive(entry->first, entry->second, style_hashes, CspHash::Kind::style);
      } else {
        directive(entry->first, entry->second, false, CspHash::Kind::script);
      }
    }
    if (script_hashes && script_src == directives.end()) directive("script-src", "", true, CspHash::Kind::script);
    if (style_hashes && style_src == directives.end()) directive("style-src", "", true, CspHash::Kind::style);
    return static_cast<std::size_t>(at - out);
  });
  return header;
}

AssetAnswer get_asset(const EmbeddedAssetSet& set, const std::optional<CspDirectives>& csp,
                      std::string_view request_path, std::string_view calling_origin) {
  std::string_view trimmed = request_path;
  if (trimmed.ends_with('/')) trimmed.remove_suffix(1);
  std::string decoded = runner::percent_decode(trimmed);
  ovik_kl::js::make_valid_utf8(decoded);
  std::string_view rest = decoded;
  if (rest.starts_with('/')) rest.remove_prefix(1);
  const std::string key = rest.empty() ? std::string("index.html") : std::string(rest);

  std::string path = with_leading_slash(key);
  std::optional<std::string> bytes = set.get(path);
  if (!bytes) {
    path = with_leading_slash(key) + ".html";
    bytes = set.get(path);
  }
  if (!bytes) {
    path = with_leading_slash(key) + "/index.html";
    bytes = set.get(path);
  }
  if (!bytes) {
    ovik_kl::tracing_logger(kAssetLogTarget)->debug("no asset {}: the page answers, its router shows the path", key);
    path = "/index.html";
    bytes = set.get(path);
  }

  AssetAnswer answer;
  answer.headers.emplace_back("Access-Control-Allow-Origin", std::string(calling_origin));
  if (!bytes) {
    answer.status = 500;
    answer.content_type = "text/plain";
    answer.body = "asset not found: " + key;
    answer.headers.emplace_back("Content-Type", answer.content_type);
    return answer;
  }
  answer.content_type = content_type_of(path, *bytes);
  answer.headers.emplace_back("Content-Type", answer.content_type);
  if (path.ends_with(".html") && csp) {
    answer.headers.emplace_back("Content-Security-Policy", csp_header(*csp, set.csp_hashes(path)));
  }
  answer.body = std::move(*bytes);
  return answer;
}

}  // namespace zelto::webui
