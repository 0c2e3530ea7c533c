/*
 * Decides by scheme, host and port whether a URL may be given a credential. apply_credential
 * parses the text once, has credential_url_allowed judge the parsed URL and returns that same URL,
 * so the address handed back is the one that was checked. Hosts on this computer are settled
 * first; other hosts must match the production cloud or the endpoint in the AI secret's meta. What
 * matches no rule falls through to a refusal.
 */
#include "app/src/net/credential_rules.hpp"

#include <cstdlib>

#include "connectors/runner/platform/url_allow_rules.hpp"

namespace zelto::net {

namespace {

std::unexpected<std::string> refuse_with_url(const runner::Url& url) { return std::unexpected("url_not_allowed: " + url.href()); }

bool names_ai_credential(std::optional<std::string_view> credential) {
  return credential && (*credential == "ai" || *credential == "ai_probe");
}

std::optional<std::string> meta_entry(const std::map<std::string, std::string>& meta, const char* key) {
  const auto found = meta.find(key);
  if (found == meta.end()) return std::nullopt;
  return found->second;
}

// The stored AI secret's meta, when it can be read and something is stored.
std::optional<std::map<std::string, std::string>> readable_meta(const SecretMetaReader& read_meta,
                                                                std::string_view credential) {
  if (!read_meta) return std::nullopt;
  auto meta = read_meta(credential);
  // The outer layer is empty when the store reports an error, the inner one when nothing is
  // stored. Both become none, so a store that cannot be read allows nothing.
  if (!meta || !*meta) return std::nullopt;
  return std::move(**meta);
}

// An https request to the host that the AI secret's endpoint names (any port, any path).
bool ai_endpoint_allows_https(const runner::Url& url, const SecretMetaReader& read_meta, std::string_view credential) {
  const auto meta = readable_meta(read_meta, credential);
  if (!meta) return false;
  const auto endpoint_text = meta_entry(*meta, "endpoint");
  if (!endpoint_text) return false;
  const auto endpoint = runner::parse_url(*endpoint_text);
  // Only the hosts are compared, so an endpoint stored with port 8443 also admits port 443 on that
  // host. The URL's host is used without a test because credential_url_allowed has already refused
  // a missing or empty one.
  return endpoint && endpoint->host && !endpoint->host->empty() && *endpoint->host == *url.host;
}

// A plain-http request to an OpenAI-compatible server on the private network, exactly at
// the host and port its endpoint names.
bool ai_endpoint_allows_http(const runner::Url& url, const SecretMetaReader& read_meta, std::string_view credential) {
  const auto meta = readable_meta(read_meta, credential);
  if (!meta || meta->empty()) return false;
  // A missing provider gives none, which never equals the text, so it is refused like a different
  // provider.
  if (meta_entry(*meta, "provider") != "openai_compatible") return false;
  const auto endpoint_text = meta_entry(*meta, "endpoint");
  if (!endpoint_text) return false;
  const auto endpoint = runner::parse_url(*endpoint_text);
  if (!endpoint || endpoint->scheme != "http" || !endpoint->username.empty() || !endpoint->password.empty()) return false;
  if (!runner::is_local_network_host(*url.host)) return false;
  if (!endpoint->host || *endpoint->host != *url.host) return false;
  // Default ports count on both sides: an http endpoint with no port written matches a URL on port
  // 80 but not one on 8080.
  return endpoint->port_or_default() == url.port_or_default();
}

}  // namespace

std::optional<LocalCloudEndpoint> local_cloud_endpoint(std::optional<std::string_view> cloud_auth_url) {
  if (!cloud_auth_url) return std::nullopt;
  const auto url = runner::parse_url(*cloud_auth_url);
  if (!url || !url->host || !runner::is_this_computer(*url->host)) return std::nullopt;
  const auto port = url->port_or_default();
  if (!port) return std::nullopt;
  return LocalCloudEndpoint{*url->host, *port};
}

std::optional<LocalCloudEndpoint> cloud_base_url() {
  const char* value = std::getenv("CLOUD_AUTH_URL");
  if (value == nullptr) return std::nullopt;
  return local_cloud_endpoint(std::string_view(value));
}

std::expected<void, std::string> credential_url_allowed(const runner::Url& url, std::optional<std::string_view> credential,
                                                        const std::optional<LocalCloudEndpoint>& local,
                                                        const SecretMetaReader& read_meta) {
  if (!url.host || url.host->empty()) return refuse_with_url(url);
  // Every path in this branch returns, so an address on this computer never reaches the AI
  // endpoint rules, even when the AI secret names it.
  if (runner::is_this_computer(*url.host)) {
    if (url.scheme != "http" && url.scheme != "https") return refuse_with_url(url);
    if (!credential) return {};
    if (local && local->host == *url.host && url.port_or_default() == local->port) return {};
    return std::unexpected(std::string(kNoLocalServiceRefusal));
  }
  if (url.scheme == "https") {
    // The credential's name and the port are not looked at here, so a request without a credential
    // passes too.
    if (!kProductionCloudHost.empty() && *url.host == kProductionCloudHost) return {};
    if (names_ai_credential(credential) && ai_endpoint_allows_https(url, read_meta, *credential)) return {};
  } else if (url.scheme == "http") {
    if (names_ai_credential(credential) && ai_endpoint_allows_http(url, read_meta, *credential)) return {};
  }
  return refuse_with_url(url);
}

std::expected<runner::Url, std::string> apply_credential(std::string_view url, std::optional<std::string_view> credential,
                                                         const std::optional<LocalCloudEndpoint>& local,
                                                         const SecretMetaReader& read_meta) {
  auto parsed = runner::parse_url(url);
  if (!parsed) return std::unexpected("url_not_allowed: " + std::string(runner::url_error_text(parsed.error())));
  if (auto allowed = credential_url_allowed(*parsed, credential, local, read_meta); !allowed) {
    return std::unexpected(std::move(allowed.error()));
  }
  return std::move(*parsed);
}

}  // namespace zelto::net
