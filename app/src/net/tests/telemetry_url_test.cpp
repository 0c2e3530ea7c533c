#include "app/src/net/telemetry_url.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace zelto::net {
namespace {

TEST(TelemetryUrl, OnlyTheTelemetryRootOverHttpsOrThisComputerOverHttpPasses) {
  const std::string production = "https://" + std::string(kProductionTelemetryHost);
  struct Case {
    std::string url;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {production + "/", "allowed " + production + "/"},
      {production, "allowed " + production + "/"},
      {"http://127.0.0.1/", "allowed http://127.0.0.1/"},
      {"http://LOCALHOST:4318/", "allowed http://localhost:4318/"},
      {"http://[::1]:9/", "allowed http://[::1]:9/"},
      {production + "/api", "url_not_allowed: " + production + "/api"},
      {production + "/?project=x", "url_not_allowed: " + production + "/?project=x"},
      {production + "/?", "url_not_allowed: " + production + "/?"},
      {production + "/#top", "url_not_allowed: " + production + "/#top"},
      {"https://someone@" + std::string(kProductionTelemetryHost) + "/",
       "url_not_allowed: https://someone@" + std::string(kProductionTelemetryHost) + "/"},
      {"https://:secret@" + std::string(kProductionTelemetryHost) + "/",
       "url_not_allowed: https://:secret@" + std::string(kProductionTelemetryHost) + "/"},
      {"http://" + std::string(kProductionTelemetryHost) + "/",
       "url_not_allowed: http://" + std::string(kProductionTelemetryHost) + "/"},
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
