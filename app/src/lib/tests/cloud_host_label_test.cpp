// The peer's name in the push channel's log lines.

#include <gtest/gtest.h>

#include <string_view>

#include "app/src/lib/cloud_host_label.hpp"

namespace zelto::lib {
namespace {

TEST(CloudHostLabel, IsTheHostWithTheWrittenPortOrTheCloud) {
  const struct {
    std::string_view url;
    std::string_view label;
  } cases[] = {
      {"ws://127.0.0.1:8787/account/ws", "127.0.0.1:8787"},
      {"wss://gateway.example.com/account/ws", "gateway.example.com"},
      {"wss://gateway.example.com:443/account/ws", "gateway.example.com"},
      {"ws://gateway.example.com:80/", "gateway.example.com"},
      {"https://h.test:443/", "h.test"},
      {"wss://gateway.example.com:8443/x?y#z", "gateway.example.com:8443"},
      {"ws://[::1]:9000/account/ws", "[::1]:9000"},
      {"wss://[2001:DB8::1]/", "[2001:db8::1]"},
      {"WSS://Gateway.Example.COM/", "gateway.example.com"},
      {"", "the cloud"},
      {"gateway", "the cloud"},
      {"mailto:someone@example.com", "the cloud"},
      {"file:///tmp/x", "the cloud"},
      {"ws://:9000/", "the cloud"},
  };
  for (const auto& c : cases) EXPECT_EQ(cloud_host_label(c.url), c.label) << c.url;
}

}  // namespace
}  // namespace zelto::lib
