// The program's own page as the build embeds it from the built dist.

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <set>
#include <string>
#include <vector>

#include "app/src/lib/app_configs.hpp"
#include "app/src/webui/app_configuration.hpp"
#include "app/src/webui/embedded_assets.hpp"

namespace zelto::webui {
namespace {

std::string sha256_source(std::string_view bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest, &size, EVP_sha256(), nullptr);
  unsigned char base64[64];
  const int length = EVP_EncodeBlock(base64, digest, static_cast<int>(size));
  return "'sha256-" + std::string(reinterpret_cast<const char*>(base64), static_cast<std::size_t>(length)) + "'";
}

/// The one asset path that starts with `prefix` and ends with `suffix`.
std::string only_path(const EmbeddedAssetSet& set, std::string_view prefix, std::string_view suffix) {
  std::vector<std::string> found;
  for (const auto& [path, stored] : set.assets) {
    if (path.starts_with(prefix) && path.ends_with(suffix)) found.push_back(path);
  }
  EXPECT_EQ(found.size(), 1u) << prefix << "*" << suffix;
  return found.empty() ? std::string() : found.front();
}

std::set<std::string> directives_of(std::string_view header) {
  std::set<std::string> directives;
  std::size_t start = 0;
  for (;;) {
    const std::size_t end = header.find("; ", start);
    directives.emplace(header.substr(start, end - start));
    if (end == std::string_view::npos) break;
    start = end + 2;
  }
  return directives;
}

TEST(RealPageTest, TheFiveFilesAreEmbeddedWithTheScriptsHashAndOneStreamForTheTwoPictures) {
  const EmbeddedAssetSet& set = embedded_web_assets();
  const std::string script = only_path(set, "/assets/onb-onboarding-", ".js");
  const std::string style = only_path(set, "/assets/onb-onboarding-", ".css");
  const std::string logo = only_path(set, "/assets/onb-logo-", ".png");
  std::set<std::string> paths;
  for (const auto& [path, stored] : set.assets) paths.insert(path);
  EXPECT_EQ(paths, (std::set<std::string>{logo, script, style, "/favicon.png", "/index.html"}));

  const std::optional<std::string> script_bytes = set.get(script);
  ASSERT_TRUE(script_bytes.has_value());
  const CspHash script_hash{CspHash::Kind::script, sha256_source(*script_bytes)};
  EXPECT_EQ(script_hash.source.size(), 53u);
  EXPECT_EQ(set.global_hashes, std::vector<CspHash>{script_hash});
  EXPECT_EQ(set.page_hashes, (std::map<std::string, std::vector<CspHash>, std::less<>>{{"/index.html", {}}}));

  EXPECT_EQ(set.get("/favicon.png"), set.get(logo));
  EXPECT_EQ(set.assets.at("/favicon.png").data(), set.assets.at(logo).data());

  for (const auto& [path, type] : std::vector<std::pair<std::string, std::string>>{
           {"/", "text/html"}, {script, "text/javascript"}, {style, "text/css"}, {"/favicon.png", "image/png"},
           {logo, "image/png"}}) {
    EXPECT_EQ(get_asset(set, std::nullopt, path, "zelto-app://localhost").content_type, type) << path;
  }
}

TEST(RealPageTest, ThePagesHeaderIsTheConfiguredPolicyWithTheScriptsHashInScriptSrc) {
  const auto record = read_config_record(lib::production_app_config());
  ASSERT_TRUE(record.has_value()) << record.error();
  const CspDirectives& configured = record->app.security.csp;
  ASSERT_EQ(configured.size(), 10u);

  const EmbeddedAssetSet& set = embedded_web_assets();
  const std::string script = only_path(set, "/assets/onb-onboarding-", ".js");
  std::set<std::string> expected;
  for (const auto& [name, sources] : configured) {
    expected.insert(name == "script-src" ? "script-src 'self' " + sha256_source(set.get(script).value_or(""))
                                         : name + " " + sources);
  }
  const AssetAnswer answer = get_asset(set, configured, "/index.html", "zelto-app://localhost");
  std::string header;
  for (const auto& [name, value] : answer.headers) {
    if (name == "Content-Security-Policy") header = value;
  }
  EXPECT_EQ(directives_of(header), expected);
}

TEST(RealPageTest, TheWindowIconIs32By32RawRgba) {
  const RawIcon icon = embedded_window_icon();
  EXPECT_EQ(icon.width, 32u);
  EXPECT_EQ(icon.height, 32u);
  EXPECT_EQ(icon.rgba.size(), 32u * 32u * 4u);
}

}  // namespace
}  // namespace zelto::webui
