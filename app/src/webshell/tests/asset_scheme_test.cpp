/*
 * Checks how page paths become URLs and what the stub page answers. A path gains the origin with
 * exactly one slash between them, with or without a leading slash of its own, and text that is
 * already a URL passes unchanged.
 */
#include "app/src/webshell/asset_scheme.hpp"

#include <gtest/gtest.h>

namespace zelto::webshell {
namespace {

TEST(AssetScheme, PagePathsBecomeURLsOfThePageSchemeAndTheStubAnswersOnlyItsPage) {
  EXPECT_EQ(kAssetOrigin, "zelto-app://localhost");
  EXPECT_EQ(asset_url("index.html"), "zelto-app://localhost/index.html");
  EXPECT_EQ(asset_url("/assets/a.js"), "zelto-app://localhost/assets/a.js");
  EXPECT_EQ(asset_url("http://127.0.0.1:5173/"), "http://127.0.0.1:5173/");
  EXPECT_EQ(asset_url("about:blank"), "about:blank");

  // The request lists the URL, the path and the method; the 404 body below repeats the path, not
  // the URL.
  const AssetResponse page = stub_page_asset({"zelto-app://localhost/index.html", "/index.html", "GET"});
  EXPECT_EQ(page.status, 200);
  EXPECT_EQ(page.content_type, "text/html; charset=utf-8");
  EXPECT_NE(page.body.find("<title>Zelto</title>"), std::string::npos);
  const AssetResponse missing = stub_page_asset({"zelto-app://localhost/a.js", "/a.js", "GET"});
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.body, "not found: /a.js");
}

}  // namespace
}  // namespace zelto::webshell
