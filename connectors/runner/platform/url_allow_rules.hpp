#pragma once
// The URL allow rules a platform instance is fixed to: which servers the mail source and
// a model provider may send requests to, and the readings of hosts and endpoint texts
// those rules rest on.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "connectors/runner/platform/url.hpp"

namespace zelto::runner {

/// Answers whether a request to a parsed URL may be sent; holds no mutable state.
using UrlAllowRule = std::function<bool(const Url&)>;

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
