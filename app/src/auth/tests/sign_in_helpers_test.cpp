/*
 * Checks the small helpers that sign-in is built from, mostly through tables of inputs and
 * expected results and without a server. They cover the text that goes into and comes out of URLs,
 * the scheme that leads the browser back to the app, the PKCE values and the choice of the cloud's
 * base address. The base address test is the one that touches process-wide state, as it sets an
 * environment variable for each case.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include <boost/json/parse.hpp>

#include "app/src/auth/deep_link_scheme.hpp"
#include "app/src/auth/form_encoding.hpp"
#include "app/src/auth/landing_url.hpp"
#include "app/src/auth/pkce.hpp"
#include "app/src/auth/sign_in_base.hpp"
#include "app/src/net/tests/support/task_runner.hpp"

namespace zelto::auth {
namespace {

TEST(LandingUrl, JoinsTheBaseTheCodeAndTheScheme) {
  const std::optional<std::string> none;
  const std::optional<std::string> zelto = "zelto";
  EXPECT_EQ(landing_success_url("https://c", none), "https://c/authorized");
  EXPECT_EQ(landing_success_url("https://c///", zelto), "https://c/authorized?open=zelto");
  EXPECT_EQ(landing_failure_url("https://c", "google_account_mismatch", none),
            "https://c/authorized?error=google_account_mismatch");
  EXPECT_EQ(landing_failure_url("https://c/", "google_account_mismatch", zelto),
            "https://c/authorized?error=google_account_mismatch&open=zelto");
  // The scheme is given but left out: of the failures tried here, only the account mismatch leads
  // back into the app. An empty base gives a path without a host.
  EXPECT_EQ(landing_failure_url("https://c", "access_denied", zelto), "https://c/authorized?error=access_denied");
  EXPECT_EQ(landing_failure_url("", "server_error", zelto), "/authorized?error=server_error");
  EXPECT_EQ(landing_success_url("", zelto), "/authorized?open=zelto");
}

TEST(DesktopDeepLinkScheme, TakesTheFirstDesktopScheme) {
  struct Case {
    std::string deep_link;  // the entry's JSON, or "" for no entry at all
    std::optional<std::string> expected;
  };
  // Only the first entry counts, and it must be a non-empty string. Any other shape, such as a
  // number, a bare string in place of the list or a missing "desktop", gives no scheme and no
  // error.
  const std::vector<Case> cases = {
      {R"({"desktop":{"schemes":["zelto"]}})", "zelto"},
      {R"({"desktop":{"schemes":["zelto-dev","zelto"]},"mobile":{}})", "zelto-dev"},
      {R"({"desktop":{"schemes":[]}})", std::nullopt},
      {R"({"desktop":{"schemes":[""]}})", std::nullopt},
      {R"({"desktop":{"schemes":[5]}})", std::nullopt},
      {R"({"desktop":{"schemes":"zelto"}})", std::nullopt},
      {R"({"desktop":[]})", std::nullopt},
      {R"({"mobile":{"schemes":["zelto"]}})", std::nullopt},
      {R"(["zelto"])", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    PluginSettings plugins;
    plugins["shell"] = boost::json::parse(R"({"open":true})");
    // The entry is left out for "" because parsing an empty text would throw.
    if (!c.deep_link.empty()) plugins["deep-link"] = boost::json::parse(c.deep_link);
    EXPECT_EQ(desktop_deep_link_scheme(plugins), c.expected) << c.deep_link;
  }
  EXPECT_EQ(desktop_deep_link_scheme(PluginSettings{}), std::nullopt);
}

TEST(FormEncoding, EncodesEveryByteButTheUnreservedOnes) {
  EXPECT_EQ(form_encode("profile email"), "profile+email");
  EXPECT_EQ(form_encode("http://127.0.0.1:4242/callback"), "http%3A%2F%2F127.0.0.1%3A4242%2Fcallback");
  // Besides letters and digits, "*", "-", "." and "_" stay as they are; "~" is escaped, unlike in
  // ordinary URL encoding. Characters beyond ASCII are escaped byte by byte, so the two bytes C3
  // A9 become "%C3%A9".
  EXPECT_EQ(form_encode("aZ09*-._~!'()+&=%\x7F\xC3\xA9"), "aZ09*-._%7E%21%27%28%29%2B%26%3D%25%7F%C3%A9");
  std::string query = "x=1";
  // The "&" is written only when the query already holds something, and an empty value still gets
  // its "=".
  append_form_pair(query, "scope", "profile email");
  append_form_pair(query, "a b", "");
  EXPECT_EQ(query, "x=1&scope=profile+email&a+b=");
  std::string fresh;
  append_form_pair(fresh, "k", "v");
  EXPECT_EQ(fresh, "k=v");
}

TEST(FormEncoding, DecodesAQueryWithTheLaterDuplicateWinning) {
  struct Case {
    std::string query;
    QueryParams expected;
  };
  // Pairs are split before they are decoded, so "%3D%26" yields a literal "=&", and a pair is
  // split at its first "=", so "a=1=2" gives "1=2". Empty pieces between "&" are skipped, but "=v"
  // keeps an empty name. Broken escapes such as "%zz" stay as written. A byte that isn't valid
  // UTF-8, here FF, becomes the replacement character EF BF BD. "+" turns into a space before
  // escapes are resolved, so "%2B" remains a plus.
  const std::vector<Case> cases = {
      {"", {}},
      {"state=a&state=b&code=c%20d+e", {{"state", "b"}, {"code", "c d e"}}},
      {"&&flag&=v&k=", {{"flag", ""}, {"", "v"}, {"k", ""}}},
      {"a=1=2&b=%3D%26", {{"a", "1=2"}, {"b", "=&"}}},
      {"bad=%zz%4&pct=%", {{"bad", "%zz%4"}, {"pct", "%"}}},
      {"raw=%FF%C3%A9", {{"raw", "\xEF\xBF\xBD\xC3\xA9"}}},
      {"plus=%2B+", {{"plus", "+ "}}},
  };
  for (const auto& c : cases) EXPECT_EQ(decode_form_query(c.query), c.expected) << c.query;
}

TEST(Pkce, WritesUnpaddedBase64UrlAndTheS256Challenge) {
  const auto encoded = [](std::string_view text) {
    return base64url_unpadded(std::span(reinterpret_cast<const unsigned char*>(text.data()), text.size()));
  };
  EXPECT_EQ(encoded(""), "");
  EXPECT_EQ(encoded("f"), "Zg");
  EXPECT_EQ(encoded("fo"), "Zm8");
  EXPECT_EQ(encoded("foo"), "Zm9v");
  EXPECT_EQ(encoded("foob"), "Zm9vYg");
  // The bits of FB FF BF fall into the 6-bit groups 62, 63, 62, 63, which hits both characters
  // where the URL alphabet differs from plain base64.
  EXPECT_EQ(encoded("\xFB\xFF\xBF"), "-_-_");
  // The example of RFC 7636, appendix B.
  EXPECT_EQ(pkce_challenge("dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk"), "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM");
  const std::string value = random_pkce_value();
  // 43 is the length of 32 bytes in unpadded base64url, and also the shortest verifier that RFC
  // 7636 allows.
  EXPECT_EQ(value.size(), 43u);
  EXPECT_EQ(value.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"), std::string::npos);
  EXPECT_NE(random_pkce_value(), value);
}

TEST(SignInBaseUrl, PrefersAUsableEnvironmentValueOverTheConfiguration) {
  struct Case {
    std::optional<std::string> env;
    std::optional<std::string> configured;
    std::string expected;
  };
  // An environment value is used unchanged, slashes included, unless it is empty or, like FF FE,
  // not valid UTF-8; then the configuration decides. A configured empty string still counts as a
  // value and gives "", whereas no configuration at all is an error.
  const std::vector<Case> cases = {
      {"https://env.test/", "https://config.test", "https://env.test/"},
      {"", "https://config.test//", "https://config.test//"},
      {"\xFF\xFE", "https://config.test", "https://config.test"},
      {std::nullopt, "", ""},
      {std::nullopt, std::nullopt, "error cloud auth url not configured"},
      {"", std::nullopt, "error cloud auth url not configured"},
  };
  for (const auto& c : cases) {
    // Set before the base is asked for and undone at the end of each round, so one case can't leak
    // into the next.
    testing::ScopedEnv env("CLOUD_AUTH_URL", c.env);
    SignInApp app;
    app.cloud_auth_url = [configured = c.configured] { return configured; };
    const auto base = sign_in_base_url(app);
    EXPECT_EQ(base ? *base : "error " + base.error(), c.expected) << c.env.value_or("<unset>");
  }
}

}  // namespace
}  // namespace zelto::auth
