#include "connectors/runner/platform/url.hpp"

#include <filesystem>
#include <fstream>
#include <sstream>

#include <boost/json.hpp>
#include <gtest/gtest.h>

namespace zelto::runner {
namespace {

std::string text_of(const boost::json::object& entry, const char* key) {
  return std::string(entry.at(key).as_string());
}

// Node's URL getters, rebuilt from the parsed record.
boost::json::object components_of(const Url& url) {
  const std::string hostname = url.host.value_or("");
  const std::string port = url.port ? std::to_string(*url.port) : "";
  return {
      {"href", url.href()},
      {"protocol", url.scheme + ":"},
      {"username", url.username},
      {"password", url.password},
      {"host", port.empty() ? hostname : hostname + ":" + port},
      {"hostname", hostname},
      {"port", port},
      {"pathname", url.pathname()},
      {"search", url.query && !url.query->empty() ? "?" + *url.query : ""},
      {"hash", url.fragment && !url.fragment->empty() ? "#" + *url.fragment : ""},
  };
}

TEST(UrlParser, MatchesTheGoldenCorpus) {
  std::ifstream file((std::filesystem::path(__FILE__).parent_path() / "data").string() + "/url_corpus.json");
  ASSERT_TRUE(file) << "missing url_corpus.json";
  std::stringstream content;
  content << file.rdbuf();
  const auto corpus = boost::json::parse(content.str()).as_array();
  ASSERT_FALSE(corpus.empty());
  for (const auto& item : corpus) {
    const auto& entry = item.as_object();
    const std::string input = text_of(entry, "input");
    std::optional<Url> base;
    if (entry.contains("base")) {
      auto parsed_base = parse_url(text_of(entry, "base"));
      ASSERT_TRUE(parsed_base) << "base of " << input;
      base = std::move(*parsed_base);
    }
    const auto parsed = parse_url(input, base ? &*base : nullptr);
    if (entry.contains("failure")) {
      EXPECT_FALSE(parsed) << "input " << boost::json::serialize(entry.at("input")) << " parsed as "
                           << (parsed ? parsed->href() : "");
      continue;
    }
    if (!parsed) {
      ADD_FAILURE() << "input " << boost::json::serialize(entry.at("input")) << " failed: "
                    << url_error_text(parsed.error());
      continue;
    }
    boost::json::object expected;
    for (const char* key : {"href", "protocol", "username", "password", "host", "hostname", "port", "pathname",
                            "search", "hash"}) {
      expected[key] = entry.at(key);
    }
    EXPECT_EQ(boost::json::serialize(components_of(*parsed)), boost::json::serialize(expected))
        << "input " << boost::json::serialize(entry.at("input"));
  }
}

TEST(UrlParser, NamesEachFault) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"http://", "empty host"},
      {"http://user@/x", "empty host"},
      {"http://xn--a.example/", "invalid international domain name"},
      {"http://a\u05D0.example/", "invalid international domain name"},
      {"http://example.com:65536/", "invalid port number"},
      {"http://example.com:8a/", "invalid port number"},
      {"http://256.0.0.1/", "invalid IPv4 address"},
      {"http://[1::2::3]/", "invalid IPv6 address"},
      {"http://a%25b/", "invalid domain character"},
      {"sc://a b/", "invalid domain character"},
      {"example.com", "relative URL without a base"},
  };
  for (const auto& [input, text] : cases) {
    const auto parsed = parse_url(input);
    ASSERT_FALSE(parsed) << input;
    EXPECT_EQ(url_error_text(parsed.error()), text) << input;
  }
  const auto opaque = parse_url("mailto:x");
  ASSERT_TRUE(opaque);
  const auto relative = parse_url("y", &*opaque);
  ASSERT_FALSE(relative);
  EXPECT_EQ(url_error_text(relative.error()), "relative URL with a cannot-be-a-base base");
}

}  // namespace
}  // namespace zelto::runner
