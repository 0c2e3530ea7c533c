#pragma once
// The one HTTP fetch operation of the mail source and the model providers. Each user
// builds its own platform instance, fixed at construction to a URL allow rule, so that a
// credential put on a request can only reach the servers the instance was made for; on
// top of the rule no instance sends an API key over plain HTTP to anything but this
// computer. Redirects are never followed. Each instance owns one connection pool.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "connectors/runner/platform/url.hpp"

namespace zelto::runner {

using HttpHeaders = std::vector<std::pair<std::string, std::string>>;

/// A complete request; consumed by one fetch. A credential travels as an ordinary header
/// ("authorization" or "x-api-key") put there by the caller.
struct HttpRequest {
  /// Absolute URL, parsed at fetch time.
  std::string url{};
  /// HTTP method token, sent as written.
  std::string method = "GET";
  /// Sent in list order; repeated names are all sent.
  HttpHeaders headers{};
  /// Sent as the body when present; no content type is added for it.
  std::optional<std::string> body{};
};

/// The answer of a successful fetch; every status code is a success.
struct HttpResponse {
  std::uint16_t status = 0;
  /// In arrival order, names in lower case; headers whose value holds a byte outside
  /// visible ASCII and tab are left out.
  HttpHeaders headers{};
  /// The whole body, decoded by its charset (UTF-8 when none is named).
  std::string body{};

  /// The value of the first header named `name`, ignoring ASCII case.
  std::optional<std::string> header(std::string_view name) const;
};

/// An HttpResponse, or one line of error text.
using FetchResult = std::expected<HttpResponse, std::string>;

/// Answers whether a request to a parsed URL may be sent; holds no mutable state.
using UrlAllowRule = std::function<bool(const Url&)>;

/// Limits of the HTTP client of one instance.
struct HttpClientLimits {
  /// Time to establish a connection.
  std::chrono::milliseconds connect{30000};
  /// From the start of the exchange until the body has been read; none when absent.
  std::optional<std::chrono::milliseconds> total{};
  /// A longer body fails the fetch with "response body too large".
  std::size_t max_body_bytes = std::size_t{8} << 20;
};

/// The error text of a fetch whose response body passed `max_body_bytes`.
inline constexpr std::string_view kBodyTooLarge = "response body too large";
/// The error text of a fetch whose awaiting task was cancelled; the exchange is dropped
/// and its connection closed.
inline constexpr std::string_view kFetchCancelled = "the exchange was cancelled";

/// A shared handle to one fetch object; copies share the client and the rule.
class HttpPlatform {
 public:
  /// The mail source's platform: `mail_source_url_allowed` with the host of `base` (the
  /// cloud service's base URL) as cloud host; 30 s connect and 30 s total limits.
  static HttpPlatform create(const std::optional<std::string>& base);
  /// A model provider's platform: `endpoint_url_allowed` with `endpoint` as configured;
  /// 30 s connect limit, no total limit (the model-call layer keeps its own).
  static HttpPlatform new_shared(std::optional<std::string> endpoint);
  /// A platform with any rule and limits.
  static HttpPlatform with_rule(UrlAllowRule rule, HttpClientLimits limits);

  /// One exchange. The task keeps its own shares of the client and the rule, so it may
  /// outlive this handle; it does nothing until awaited. Cancelling the awaiting task
  /// (its cancellation slot) drops the exchange and closes its connection; the task then
  /// answers kFetchCancelled.
  boost::asio::awaitable<FetchResult> fetch(HttpRequest request) const;

  struct Impl;

 private:
  explicit HttpPlatform(std::shared_ptr<Impl> impl);
  std::shared_ptr<Impl> impl_;
};

/// HttpPlatform::new_shared(endpoint), as the provider configuration and relay use it.
HttpPlatform new_http_platform(std::optional<std::string> endpoint);

/// The host text of `base` as the URL parser writes it; none when `base` does not parse
/// or has no host.
std::optional<std::string> base_url_host(std::string_view base);

/// "localhost", "127.0.0.1" or "[::1]": the host texts that name this computer.
bool is_this_computer(std::string_view host);

/// The mail source's rule: this computer over http or https; otherwise https to the Gmail
/// REST API hosts or to the cloud host (any port).
bool mail_source_url_allowed(const std::optional<std::string>& cloud_host, const Url& url);

/// A model provider's rule: this computer over http or https; otherwise the endpoint's
/// host and port over https, or over http when that host is on the local network.
bool endpoint_url_allowed(const std::optional<std::string>& endpoint, const Url& url);

struct EndpointAuthority {
  std::string host;
  std::optional<std::uint16_t> port;
  bool operator==(const EndpointAuthority&) const = default;
};

/// The host and optional port of an endpoint text (a URL or a bare host with an optional
/// port); none for text with user information, no host or a bad port.
std::optional<EndpointAuthority> parse_endpoint_authority(std::string_view text);

/// True when the endpoint names this computer or a host on the local network.
bool is_local_host(std::string_view endpoint);
/// Private, loopback and link-local addresses, single-label names and the local suffixes.
bool is_local_network_host(std::string_view host);

}  // namespace zelto::runner
