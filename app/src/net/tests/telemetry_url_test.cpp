/*
 * Checks which addresses check_telemetry_url lets through, writing a success as "allowed" plus the
 * normalized address and a refusal as its error text. One table serves builds with and without a
 * production host: intake_host supplies the name and production_root the outcome expected for it.
 */
#include "app/src/net/telemetry_url.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace zelto::net {
namespace {

// The build's production intake host, or, in a build that names none (the tree's own),
// a host that such a build must refuse: then only this computer passes.
std::string intake_host() {
  return kProductionTelemetryHost.empty() ? std::string("intake.example.com") : std::string(kProductionTelemetryHost);
}

TEST(TelemetryUrl, OnlyTheTelemetryRootOverHttpsOrThisComputerOverHttpPasses) {
  const std::string production = "https://" + intake_host();
  // Only the first two cases depend on the build. Both expect a trailing slash, since parsing
  // gives a URL without a path the path "/".
  const std::string production_root =
      (kProductionTelemetryHost.empty() ? "url_not_allowed: " : "allowed ") + production + "/";
  struct Case {
    std::string url;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {production + "/", production_root},
      {production, production_root},
      {"http://127.0.0.1/", "allowed http://127.0.0.1/"},
      {"http://LOCALHOST:4318/", "allowed http://localhost:4318/"},
      {"http://[::1]:9/", "allowed http://[::1]:9/"},
      {production + "/api", "url_not_allowed: " + production + "/api"},
      {production + "/?project=x", "url_not_allowed: " + production + "/?project=x"},
      {production + "/?", "url_not_allowed: " + production + "/?"},
      {production + "/#top", "url_not_allowed: " + production + "/#top"},
      {"https://someone@" + intake_host() + "/",
       "url_not_allowed: https://someone@" + intake_host() + "/"},
      {"https://:secret@" + intake_host() + "/",
       "url_not_allowed: https://:secret@" + intake_host() + "/"},
      {"http://" + intake_host() + "/",
       "url_not_allowed: http://" + intake_host() + "/"},
      {"https://127.0.0.1/", "url_not_allowed: https://127.0.0.1/"},
      {"http://127.0.0.2/", "url_not_allowed: http://127.0.0.2/"},
      {"http://192.168.1.20/", "url_not_allowed: http://192.168.1.20/"},
      {"https://tellvane.example/", "url_not_allowed: https://tellvane.example/"},
      {"ws://127.0.0.1/", "url_not_allowed: ws://127.0.0.1/"},
      {"not a url", "url_not_allowed: relative URL without a base"},
  };
  for (const auto& c : cases) {
    const auto result = check_telemetry_url(c.url);
    EXPECT_EQ(result ? "allowed " + result->href() : result.error(), c.expected) << c.url;
  }
}

}  // namespace
}  // namespace zelto::net
