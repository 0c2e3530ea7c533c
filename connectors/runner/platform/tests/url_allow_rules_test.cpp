#include "connectors/runner/platform/url_allow_rules.hpp"

#include <gtest/gtest.h>

namespace zelto::runner {
namespace {

TEST(EndpointRules, AllowWhatTheEndpointNames) {
  struct Case {
    std::optional<std::string> endpoint;
    std::string url;
    bool allowed;
  };
  const std::vector<Case> cases = {
      {std::nullopt, "http://localhost:1234/", true},
      {std::nullopt, "https://[::1]/", true},
      {std::nullopt, "ws://localhost/", false},
      {std::nullopt, "https://api.example.com/", false},
      {"192.168.1.20:8000", "http://192.168.1.20:8000/v1", true},
      {"192.168.1.20:8000", "http://192.168.1.20/v1", false},
      {"192.168.1.20:8000", "https://192.168.1.20:8000/v1", true},
      {"api.example.com", "https://api.example.com/v1", true},
      {"api.example.com", "https://api.example.com:443/v1", true},
      {"api.example.com", "https://api.example.com:8443/v1", false},
      {"api.example.com", "http://api.example.com/v1", false},
      {"https://API.example.com:443/v1", "https://api.example.com/v1", true},
      {"api.example.com:443", "https://api.example.com/v1", true},
      {"user@api.example.com", "https://api.example.com/v1", false},
      {"https://u:p@api.example.com", "https://api.example.com/v1", false},
      {"api.example.com:", "https://api.example.com/v1", false},
      {"gpu.lan:8000", "http://gpu.lan:8000/v1", true},
      {"gpu.example.com:8000", "http://gpu.example.com:8000/v1", false},
  };
  for (const auto& c : cases) {
    const auto url = parse_url(c.url);
    ASSERT_TRUE(url) << c.url;
    EXPECT_EQ(endpoint_url_allowed(c.endpoint, *url), c.allowed) << c.endpoint.value_or("<none>") << " " << c.url;
  }
}

TEST(EndpointRules, MailSourceReachesGmailAndTheCloudOverHttps) {
  const std::optional<std::string> cloud = base_url_host("https://Cloud.Example.com:8443/api");
  EXPECT_EQ(cloud, "cloud.example.com");
  struct Case {
    std::string url;
    bool allowed;
  };
  const std::vector<Case> cases = {
      {"https://gmail.googleapis.com/gmail/v1/users/me", true}, {"https://www.googleapis.com/x", true},
      {"http://gmail.googleapis.com/x", false},                 {"https://cloud.example.com:9999/x", true},
      {"http://cloud.example.com/x", false},                    {"http://localhost:3000/x", true},
      {"https://evil.example.com/x", false},
  };
  for (const auto& c : cases) EXPECT_EQ(mail_source_url_allowed(cloud, *parse_url(c.url)), c.allowed) << c.url;
  EXPECT_EQ(base_url_host("not a url"), std::nullopt);
}

TEST(EndpointRules, ReadAuthoritiesAndLocalHosts) {
  using A = EndpointAuthority;
  EXPECT_EQ(parse_endpoint_authority("LocalHost:11434/v1"), (A{"localhost", 11434}));
  EXPECT_EQ(parse_endpoint_authority("[::1]:+80"), (A{"[::1]", 80}));
  EXPECT_EQ(parse_endpoint_authority("[FE80::1]x"), (A{"[fe80::1]", std::nullopt}));
  EXPECT_EQ(parse_endpoint_authority("https://h.example:443"), (A{"h.example", std::nullopt}));
  for (const char* bad : {"", "/v1", ":80", "h:", "h:+", "h:65536", "h:8a", "[::1", "a@b", "http://a@b"}) {
    EXPECT_EQ(parse_endpoint_authority(bad), std::nullopt) << bad;
  }
  for (const char* local : {"10.0.0.1", "100.64.1.1", "127.0.0.2", "169.254.1.1", "172.31.0.1", "192.168.0.9",
                            "0.1.2.3", "[::ffff:192.168.0.1]", "[::1]", "[::]", "[fd00::1]", "[fe80::1]", "gpu",
                            "nas.local", "box.home.arpa", "svc.internal", "pi.lan"}) {
    EXPECT_TRUE(is_local_network_host(local)) << local;
  }
  for (const char* remote : {"8.8.8.8", "172.32.0.1", "100.128.0.1", "[2001:db8::1]", "[::ffff:8.8.8.8]", "[zz]",
                             "api.example.com", "a:b", ""}) {
    EXPECT_FALSE(is_local_network_host(remote)) << remote;
  }
  EXPECT_TRUE(is_local_host("localhost:11434"));
  EXPECT_TRUE(is_local_host("http://192.168.1.5:8000"));
  EXPECT_FALSE(is_local_host("http://localhost:8080@remote.example"));
  EXPECT_FALSE(is_local_host("api.openai.com"));
}

}  // namespace
}  // namespace zelto::runner
