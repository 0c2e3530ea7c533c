#include "app/src/webui/url_scope.hpp"

#include <chrono>
#include <future>
#include <string>
#include <vector>

#include <boost/json/serialize.hpp>
#include <gtest/gtest.h>

#include "app/src/net/credential_rules.hpp"
#include "app/src/webui/http_plugin.hpp"
#include "app/src/webui/page_capability.hpp"
#include "connectors/runner/platform/tests/support/fake_http_server.hpp"

namespace zelto::webui {
namespace {

using namespace std::chrono_literals;
using zelto::testing::FakeHttpServer;

std::string replace_port(std::string text, std::uint16_t port) {
  const std::string mark = "{port}";
  for (auto at = text.find(mark); at != std::string::npos; at = text.find(mark)) {
    text.replace(at, mark.size(), std::to_string(port));
  }
  return text;
}

// The outcome of "plugin:http|fetch" then, when it was accepted, "plugin:http|fetch_send":
// "sent <status>", or the refusal's text (a refusal belongs to the start, before the page
// holds a request).
std::string fetch_through_plugin(HttpPlugin& plugin, const CommandScope& scope, const std::string& url) {
  const auto call = [&](std::string_view key, boost::json::object args) {
    std::promise<std::expected<boost::json::value, boost::json::value>> promise;
    auto future = promise.get_future();
    EXPECT_TRUE(plugin.handle(key, args, scope, [&promise](auto result) { promise.set_value(std::move(result)); }));
    EXPECT_EQ(future.wait_for(20s), std::future_status::ready);
    return future.get();
  };
  auto started = call(kHttpFetch, {{"url", url}});
  if (!started) return std::string(started.error().as_string());
  auto sent = call(kHttpFetchSend, {{"rid", started->as_object().at("rid")}});
  if (!sent) return "started, then refused: " + std::string(sent.error().as_string());
  return "sent " + std::to_string(sent->as_object().at("status").to_number<int>());
}

// The page's scope, through the check alone and through the plug-in against a loopback
// server: what passes reaches the server, what is refused never does (its request log is
// the witness), with the exact texts the page sees.
TEST(UrlScope, ThePageScopeAdmitsTheLoopbackAndTheSignInHostOnly) {
  FakeHttpServer server;
  HttpPlugin plugin;
  const CommandScope scope = page_http_scope();
  const std::string refused = "url not allowed on the configured scope: ";
  // The sign-in host passes only where the build names one; a build that names none
  // refuses the same addresses.
  const bool named = !net::kProductionCloudHost.empty();
  const std::string cloud = named ? std::string(net::kProductionCloudHost) : std::string("gateway.example.com");
  struct Case {
    std::string url;       // "{port}" is the loopback server's port
    std::string expected;  // "" passes the check; "sent <status>" also reached the server
  };
  const std::vector<Case> cases = {
      {"http://localhost:{port}/v1/models", "sent 200"},
      {"http://127.0.0.1:{port}/v1/models", "sent 200"},
      {"http://[::1]:8080/", ""},
      {"http://localhost/", ""},
      {"http://127.0.0.1/", ""},
      {"http://127.0.0.1:8080/x?y#z", ""},
      {"HTTP://LocalHost:8080/A", ""},
      {"https://" + cloud + "/.well-known/jwks.json", named ? "" : refused + "https://" + cloud + "/.well-known/jwks.json"},
      {"https://" + cloud + ":443/keys", named ? "" : refused + "https://" + cloud + ":443/keys"},
      {"https://localhost:{port}/", refused + "https://localhost:{port}/"},
      {"http://10.1.2.3:11434/", refused + "http://10.1.2.3:11434/"},
      {"http://192.168.1.20:11434/v1/models", refused + "http://192.168.1.20:11434/v1/models"},
      {"http://127.0.0.1:{port}@evil.test/", refused + "http://127.0.0.1:{port}@evil.test/"},
      {"http://localhost.evil.test:{port}/", refused + "http://localhost.evil.test:{port}/"},
      {"https://" + cloud + ":8443/", refused + "https://" + cloud + ":8443/"},
      {"http://" + cloud + "/", refused + "http://" + cloud + "/"},
      {"http://[::2]:8080/", refused + "http://[::2]:8080/"},
      {"http://local host/", refused + "http://local host/"},
      {"ftp://localhost:{port}/", "scheme ftp not supported"},
      {"file:///etc/passwd", "scheme file not supported"},
  };
  std::size_t sent = 0;
  for (const Case& c : cases) {
    const std::string url = replace_port(c.url, server.port());
    const std::string expected = replace_port(c.expected, server.port());
    const auto checked = check_url_scope(scope, url);
    if (expected.empty() || expected.starts_with("sent ")) {
      EXPECT_TRUE(checked) << url << ": " << checked.error();
    } else {
      EXPECT_EQ(checked ? std::string("passed") : checked.error(), expected) << url;
    }
    if (expected.empty()) continue;  // not a loopback server's address: the check alone
    EXPECT_EQ(fetch_through_plugin(plugin, scope, url), expected) << url;
    if (expected.starts_with("sent ")) ++sent;
    EXPECT_EQ(server.request_count(), sent) << url;
  }
  ASSERT_EQ(server.requests().size(), 2u);
  EXPECT_EQ(server.requests()[0].target, "/v1/models");
}

// The matcher's reading of the pattern syntax: escapes, wildcards per component, ports,
// and patterns outside the subset, which match nothing rather than something else.
TEST(UrlScope, PatternsMatchComponentByComponent) {
  struct Case {
    std::string pattern;
    std::string url;
    bool matches;
  };
  const std::vector<Case> cases = {
      {"http://\\[\\:\\:1\\]:*/*", "http://[::1]/", true},
      {"http://\\[\\:\\:1\\]:*/*", "http://[0:0::1]:9/a", true},
      {"http://127.0.0.1:*/*", "http://0x7f.1:5/", true},  // the parser's IPv4 forms
      {"http://127.0.0.1/*", "http://127.0.0.1:80/x", true},
      {"http://127.0.0.1/*", "http://127.0.0.1:81/x", false},
      {"http://127.0.0.1:80/*", "http://127.0.0.1/x", true},
      {"http://127.0.0.1:8080/*", "http://127.0.0.1:8080/", true},
      {"http://127.0.0.1:8080/*", "http://127.0.0.1:8081/", false},
      {"http://*.example.test/*", "http://a.b.example.test/x", true},
      {"http://*.example.test/*", "http://example.test/x", false},
      {"http*://localhost:*/*", "https://localhost/", true},
      {"http://localhost:*/v1/*", "http://localhost:1/v1/models?x=1", true},
      {"http://localhost:*/v1/*", "http://localhost:1/v2/models", false},
      {"http://localhost:*/v1\\*", "http://localhost:1/v1*", true},
      {"http://localhost:*/v1\\*", "http://localhost:1/v1x", false},
      {"http://localhost:*/*?q=1", "http://localhost:1/a?q=2", true},  // no part for the search
      {"http://localhost", "http://localhost/", true},
      {"http://localhost", "http://localhost/a", false},
      // Outside the subset: groups, regular expressions, user information, no authority.
      {"http://[::1]:*/*", "http://[::1]/", false},
      {"http://localhost::port/*", "http://localhost:1/", false},
      {"http://localhost:*/(.*)", "http://localhost:1/a", false},
      {"http://{localhost}:*/*", "http://localhost:1/", false},
      {"http://u@localhost:*/*", "http://u@localhost:1/", false},
      {"mailto:*", "mailto:a@b.test", false},
      {"http://localhost:*/*\\", "http://localhost:1/", false},
  };
  for (const Case& c : cases) {
    const auto url = runner::parse_url(c.url);
    ASSERT_TRUE(url) << c.url;
    EXPECT_EQ(url_pattern_matches(c.pattern, *url), c.matches) << c.pattern << " against " << c.url;
  }
}

TEST(UrlScope, ADenyPatternWinsOverAnAllowPattern) {
  const CommandScope scope{{{"http://localhost:*/*"}}, {{"http://localhost:*/admin/*"}}};
  EXPECT_TRUE(check_url_scope(scope, "http://localhost:1/v1/models"));
  EXPECT_EQ(check_url_scope(scope, "http://localhost:1/admin/x").error(),
            "url not allowed on the configured scope: http://localhost:1/admin/x");
  EXPECT_EQ(check_url_scope(CommandScope{}, "http://localhost/").error(),
            "url not allowed on the configured scope: http://localhost/");
}

}  // namespace
}  // namespace zelto::webui
