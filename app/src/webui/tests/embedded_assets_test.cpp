#include "app/src/webui/embedded_assets.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "kl/core/tests/support/temp_dir.hpp"

namespace zelto::webui {

/// Written by embed_web_assets from tests/fixture_dist (webui.cmake).
const EmbeddedAssetSet& fixture_web_assets();

namespace {

using AnswerHeaders = std::vector<std::pair<std::string, std::string>>;

// The hashes of the fixture's script file and of about.html's inline script, worked out
// apart from the tool (openssl dgst -sha256 -binary | base64).
constexpr std::string_view kAppScriptHash = "'sha256-3JISf8CMKO4Z8yt4l6QkjWLdWFJyMJj488KVXdCKL1M='";
constexpr std::string_view kAboutInlineHash = "'sha256-pvv+5Q+EykG3An7d1bJkB6k/Rz5emK98FztjsWp6UMk='";
constexpr std::string_view kAssetOrigin = "zelto-app://localhost";

std::string fixture_dist_file(std::string_view relative) {
  return ovik_kl::testing::read_file(std::string(ZELTO_SOURCE_DIR) + "/app/src/webui/tests/fixture_dist/" +
                                     std::string(relative));
}

const CspDirectives& fixture_csp() {
  static const CspDirectives policy{
      {"default-src", "'self'"}, {"script-src", "'self'"}, {"style-src", "'self' 'unsafe-inline'"}};
  return policy;
}

std::string fixture_page_csp(std::string_view page_hashes) {
  return "default-src 'self'; script-src 'self' " + std::string(kAppScriptHash) + std::string(page_hashes) +
         "; style-src 'self' 'unsafe-inline'";
}

struct AssetServeCase {
  std::string_view request;
  std::string_view file;          // under fixture_dist
  std::string_view content_type;  // served
  std::optional<std::string> policy;
};

TEST(EmbeddedAssetsTest, GetAssetServesEachRequestFromTheFileItsFallbacksReach) {
  const std::string index_policy = fixture_page_csp("");
  const std::vector<AssetServeCase> cases = {
      {"", "index.html", "text/html", index_policy},
      {"/", "index.html", "text/html", index_policy},
      {"/index.html", "index.html", "text/html", index_policy},
      {"/index.html/", "index.html", "text/html", index_policy},
      {"index.html", "index.html", "text/html", index_policy},
      {"/about", "about.html", "text/html", fixture_page_csp(" " + std::string(kAboutInlineHash))},
      {"/docs", "docs/index.html", "text/html", index_policy},
      {"/docs/", "docs/index.html", "text/html", index_policy},
      {"/setup/projects", "index.html", "text/html", index_policy},
      {"/%FF", "index.html", "text/html", index_policy},
      {"/assets/app%2Ejs", "assets/app.js", "text/javascript", std::nullopt},
      {"/assets/app.css", "assets/app.css", "text/css", std::nullopt},
      {"/assets/logo.png", "assets/logo.png", "image/png", std::nullopt},
      {"/assets/picture.bin", "assets/picture.bin", "image/png", std::nullopt},
  };
  for (const AssetServeCase& c : cases) {
    SCOPED_TRACE(std::string(c.request));
    const AssetAnswer answer = get_asset(fixture_web_assets(), fixture_csp(), c.request, kAssetOrigin);
    AnswerHeaders expected = {{"Access-Control-Allow-Origin", std::string(kAssetOrigin)},
                        {"Content-Type", std::string(c.content_type)}};
    if (c.policy) expected.emplace_back("Content-Security-Policy", *c.policy);
    EXPECT_EQ(answer.status, 200);
    EXPECT_EQ(answer.content_type, c.content_type);
    EXPECT_EQ(answer.headers, expected);
    EXPECT_EQ(answer.body, fixture_dist_file(c.file));
  }
}

TEST(EmbeddedAssetsTest, GetAssetAddsNoPolicyWhenNoneIsConfiguredAndEchoesTheCallingOrigin) {
  const AssetAnswer answer = get_asset(fixture_web_assets(), std::nullopt, "/", "http://127.0.0.1:5173");
  EXPECT_EQ(answer.headers, (AnswerHeaders{{"Access-Control-Allow-Origin", "http://127.0.0.1:5173"},
                                     {"Content-Type", "text/html"}}));
  EXPECT_EQ(answer.body, fixture_dist_file("index.html"));
}

TEST(EmbeddedAssetsTest, ASetWithoutIndexAnswers500NamingThePath) {
  EmbeddedAssetSet without_index = fixture_web_assets();
  without_index.assets.erase("/index.html");
  const AssetAnswer answer = get_asset(without_index, fixture_csp(), "/setup/projects", kAssetOrigin);
  EXPECT_EQ(answer.status, 500);
  EXPECT_EQ(answer.body, "asset not found: setup/projects");
  EXPECT_EQ(answer.headers, (AnswerHeaders{{"Access-Control-Allow-Origin", std::string(kAssetOrigin)},
                                     {"Content-Type", "text/plain"}}));
}

TEST(EmbeddedAssetsTest, TheToolRecordsEveryScriptAndEachPagesInlineScripts) {
  const EmbeddedAssetSet& set = fixture_web_assets();
  const CspHash app{CspHash::Kind::script, std::string(kAppScriptHash)};
  const CspHash about{CspHash::Kind::script, std::string(kAboutInlineHash)};
  EXPECT_EQ(set.global_hashes, std::vector<CspHash>{app});
  EXPECT_EQ(set.page_hashes, (std::map<std::string, std::vector<CspHash>, std::less<>>{
                                 {"/about.html", {about}}, {"/docs/index.html", {}}, {"/index.html", {}}}));
  EXPECT_EQ(set.csp_hashes("/about.html"), (std::vector<CspHash>{app, about}));
  EXPECT_EQ(set.csp_hashes("about.html"), (std::vector<CspHash>{app, about}));
  EXPECT_EQ(set.csp_hashes("/nowhere.html"), std::vector<CspHash>{app});
  EXPECT_EQ(set.get("assets/app.css"), fixture_dist_file("assets/app.css"));
  EXPECT_EQ(set.get("/assets/missing.css"), std::nullopt);
}

TEST(EmbeddedAssetsTest, GetDecodesOnlyAStreamThatGivesExactlyItsRecordedSize) {
  const std::string plain = fixture_dist_file("assets/app.js");
  struct PlainSizeCase {
    std::optional<std::size_t> recorded;
    bool decodes;
  };
  for (const PlainSizeCase& c : std::vector<PlainSizeCase>{
           {plain.size(), true}, {plain.size() - 1, false}, {plain.size() + 1, false}, {std::nullopt, true}}) {
    SCOPED_TRACE(c.recorded ? std::to_string(*c.recorded) : "no recorded size");
    EmbeddedAssetSet set = fixture_web_assets();
    set.plain_sizes.erase("/assets/app.js");
    if (c.recorded) set.plain_sizes.emplace("/assets/app.js", *c.recorded);
    EXPECT_EQ(set.get("/assets/app.js"), c.decodes ? std::optional<std::string>(plain) : std::nullopt);
  }
  static constexpr std::uint8_t kNotBrotli[] = {0xFF, 0xFF, 0xFF, 0xFF};
  EmbeddedAssetSet corrupt;
  corrupt.assets.emplace("/index.html", kNotBrotli);
  EXPECT_EQ(corrupt.get("/index.html"), std::nullopt);
}

struct CspHeaderCase {
  std::string_view name;
  CspDirectives directives;
  std::vector<CspHash> hashes;
  std::string_view header;
};

TEST(EmbeddedAssetsTest, CspHeaderWritesNameAndSourcesJoinedBySemicolonsWithTheHashesInTheirDirective) {
  const CspHash script{CspHash::Kind::script, "'sha256-s'"};
  const CspHash style{CspHash::Kind::style, "'sha256-t'"};
  const std::vector<CspHeaderCase> cases = {
      {"nothing", {}, {}, ""},
      {"one directive", {{"default-src", "'self'"}}, {}, "default-src 'self'"},
      {"unchanged without hashes",
       {{"script-src", "'self'"}, {"img-src", "'self' data:"}},
       {},
       "img-src 'self' data:; script-src 'self'"},
      {"script hash after 'self'", {{"script-src", "'self'"}}, {script}, "script-src 'self' 'sha256-s'"},
      {"'self' added", {{"script-src", "https://x.test"}}, {script}, "script-src https://x.test 'self' 'sha256-s'"},
      {"script-src made", {{"default-src", "'self'"}}, {script}, "default-src 'self'; script-src 'self' 'sha256-s'"},
      {"style hash to style-src",
       {{"script-src", "'self'"}, {"style-src", "'self' 'unsafe-inline'"}},
       {style},
       "script-src 'self'; style-src 'self' 'unsafe-inline' 'sha256-t'"},
  };
  for (const CspHeaderCase& c : cases) {
    SCOPED_TRACE(std::string(c.name));
    EXPECT_EQ(csp_header(c.directives, c.hashes), c.header);
  }
}

}  // namespace
}  // namespace zelto::webui
