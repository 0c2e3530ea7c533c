/*
 * Checks which URL may carry which credential, and how the local cloud's address is derived from a
 * configured value. The first test feeds `apply_credential` a URL, a credential name, a local
 * endpoint and a canned meta reader, and compares one line of verdict. The second runs the same
 * values through `local_cloud_endpoint` directly and through `cloud_base_url` by way of the
 * environment, so the two must agree. Expectations for the production host depend on whether the
 * build names one.
 */
#include "app/src/net/credential_rules.hpp"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "app/src/net/tests/support/task_runner.hpp"

namespace zelto::net {
namespace {

using Meta = std::map<std::string, std::string>;
using MetaAnswer = std::expected<std::optional<Meta>, std::string>;

// The reader ignores the name it is asked for, so when "session" is refused with a meta that would
// admit "ai", the refusal comes from the rules and not from a failed lookup.
SecretMetaReader meta_reader(MetaAnswer answer) {
  return [answer](std::string_view) { return answer; };
}

// An accepted URL is shown as the parser writes it, so a case also fails if the returned address
// differs from the one expected.
std::string verdict(const std::expected<runner::Url, std::string>& result) {
  return result ? "allowed " + result->href() : result.error();
}

// The build's production cloud host, or, in a build that names none (the tree's own), a
// host that such a build must refuse like any other.
std::string production_host() {
  return kProductionCloudHost.empty() ? std::string("gateway.example.com") : std::string(kProductionCloudHost);
}

// The same address is expected to be allowed or refused depending on the build, which lets the
// table run unchanged in both.
std::string production_verdict(const std::string& url) {
  return kProductionCloudHost.empty() ? "url_not_allowed: " + url : "allowed " + url;
}

TEST(CredentialRules, DecideWhichAddressMayCarryWhichCredential) {
  const std::string production = "https://" + production_host();
  // The two endpoints differ only in how the host is written. The match is on the text, so a
  // session for "localhost" is refused when the configured host is the numeric loopback address.
  const LocalCloudEndpoint localhost{"localhost", 8080};
  const LocalCloudEndpoint loopback_v4{"127.0.0.1", 8080};
  const MetaAnswer https_ai = Meta{{"provider", "openai"}, {"endpoint", "https://api.example.com/v1"}};
  const MetaAnswer lan_ai = Meta{{"provider", "openai_compatible"}, {"endpoint", "http://192.168.1.20:11434/v1"}};
  // Builds metas that each break one condition of the plain-http rule: another provider, a user
  // name in the endpoint, an https endpoint, or a public address. The last use shows that an
  // endpoint naming port 80 matches a URL that leaves the port out.
  const auto with_provider = [](std::string provider, std::string endpoint) -> MetaAnswer {
    return Meta{{"provider", std::move(provider)}, {"endpoint", std::move(endpoint)}};
  };
  struct Case {
    std::string url;
    std::optional<std::string> credential;
    std::optional<LocalCloudEndpoint> local;
    // None here means that no reader is passed at all. That differs from a reader that finds no
    // meta and from one that reports a store error, yet all three must end in the same refusal.
    std::optional<MetaAnswer> meta;
    std::string expected;
  };
  const std::string no_local(kNoLocalServiceRefusal);
  // Without a credential a loopback URL over http passes even when no local cloud is configured.
  // With one, host and port must both equal the local endpoint, so port 8081 is refused where 8080
  // is configured. The AI meta does not open a loopback address either.
  const std::vector<Case> cases = {
      {production + "/api/auth/token", "session", {}, {}, production_verdict(production + "/api/auth/token")},
      {production + "/x", std::nullopt, {}, {}, production_verdict(production + "/x")},
      {"https://other.example/x", "session", {}, {}, "url_not_allowed: https://other.example/x"},
      {"http://" + production_host() + "/x", "session", {}, {}, "url_not_allowed: http://" + production_host() + "/x"},
      {"http://localhost:8080/x", std::nullopt, {}, {}, "allowed http://localhost:8080/x"},
      {"http://localhost:8080/x", "session", localhost, {}, "allowed http://localhost:8080/x"},
      {"http://localhost:8080/x", "session", loopback_v4, {}, no_local},
      {"http://localhost:8081/x", "session", localhost, {}, no_local},
      {"http://localhost:8080/x", "session", {}, {}, no_local},
      // CLOUD_AUTH_URL=http://localhost names port 80, which is not 8080.
      {"http://localhost:8080/", "session", local_cloud_endpoint("http://localhost"), {}, no_local},
      {"http://127.0.0.1/x", "session", LocalCloudEndpoint{"127.0.0.1", 80}, {}, "allowed http://127.0.0.1/x"},
      {"http://[::1]:8080/", "ai", {}, lan_ai, no_local},
      {"ftp://127.0.0.1/f", std::nullopt, {}, {}, "url_not_allowed: ftp://127.0.0.1/f"},
      {"mailto:someone@example.com", std::nullopt, {}, {}, "url_not_allowed: mailto:someone@example.com"},
      {"://", "session", {}, {}, "url_not_allowed: relative URL without a base"},
      // An AI key reaches the host of its own endpoint over https, whatever the port.
      {"https://api.example.com:8443/other", "ai", {}, https_ai, "allowed https://api.example.com:8443/other"},
      {"https://api.example.com/v1", "session", {}, https_ai, "url_not_allowed: https://api.example.com/v1"},
      {"https://api.example.com/v1", "ai", {}, MetaAnswer(std::unexpect, "secret store lock poisoned"),
       "url_not_allowed: https://api.example.com/v1"},
      {"https://api.example.com/v1", "ai", {}, MetaAnswer(std::nullopt), "url_not_allowed: https://api.example.com/v1"},
      {"https://api.example.com/v1", "ai", {}, std::nullopt, "url_not_allowed: https://api.example.com/v1"},
      // Over plain http only an OpenAI-compatible server on the private network, at its
      // endpoint's exact host and port.
      {"http://192.168.1.20:11434/v1/chat", "ai_probe", {}, lan_ai, "allowed http://192.168.1.20:11434/v1/chat"},
      {"http://192.168.1.20:11435/v1/chat", "ai_probe", {}, lan_ai, "url_not_allowed: http://192.168.1.20:11435/v1/chat"},
      {"http://192.168.1.20:11434/", "ai", {}, with_provider("anthropic", "http://192.168.1.20:11434"),
       "url_not_allowed: http://192.168.1.20:11434/"},
      {"http://192.168.1.20:11434/", "ai", {}, with_provider("openai_compatible", "http://u@192.168.1.20:11434"),
       "url_not_allowed: http://192.168.1.20:11434/"},
      {"http://192.168.1.20:11434/", "ai", {}, with_provider("openai_compatible", "https://192.168.1.20:11434"),
       "url_not_allowed: http://192.168.1.20:11434/"},
      {"http://93.184.215.14:11434/", "ai", {}, with_provider("openai_compatible", "http://93.184.215.14:11434"),
       "url_not_allowed: http://93.184.215.14:11434/"},
      {"http://llm.lan/v1", "ai", {}, with_provider("openai_compatible", "http://llm.lan:80"), "allowed http://llm.lan/v1"},
  };
  for (const auto& c : cases) {
    // A default-constructed reader is an empty function, so the rules have to cope with it without
    // calling it.
    const SecretMetaReader reader = c.meta ? meta_reader(*c.meta) : SecretMetaReader{};
    const std::optional<std::string_view> credential =
        c.credential ? std::optional<std::string_view>(*c.credential) : std::nullopt;
    EXPECT_EQ(verdict(apply_credential(c.url, credential, c.local, reader)), c.expected)
        << c.url << " with " << c.credential.value_or("no credential");
  }
}

TEST(CredentialRules, TheLocalCloudIsALoopbackAddressWithAKnownPort) {
  struct Case {
    std::optional<std::string> value;
    std::optional<LocalCloudEndpoint> expected;
  };
  // A port left out is taken from the scheme, 80 for http and 443 for https, and the host is
  // compared in lower case. The numeric address ending in .2 gives none although it lies in the
  // loopback range, because only the exact names of this computer count.
  const std::vector<Case> cases = {
      {"http://127.0.0.1:5173", LocalCloudEndpoint{"127.0.0.1", 5173}},
      {"http://localhost/", LocalCloudEndpoint{"localhost", 80}},
      {"https://[::1]/base", LocalCloudEndpoint{"[::1]", 443}},
      {"http://LOCALHOST:9", LocalCloudEndpoint{"localhost", 9}},
      {"https://gate.example", std::nullopt},
      {"http://127.0.0.2:80", std::nullopt},
      {"not a url", std::nullopt},
      {"", std::nullopt},
      {std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    const std::optional<std::string_view> value = c.value ? std::optional<std::string_view>(*c.value) : std::nullopt;
    EXPECT_EQ(local_cloud_endpoint(value), c.expected) << c.value.value_or("<unset>");
    // Set anew in each round and undone at its end, so no value leaks into the next case; none
    // stands for an unset variable, which must give the same result as an empty one.
    testing::ScopedEnv env("CLOUD_AUTH_URL", c.value);
    EXPECT_EQ(cloud_base_url(), c.expected) << "from the environment: " << c.value.value_or("<unset>");
  }
}

}  // namespace
}  // namespace zelto::net
