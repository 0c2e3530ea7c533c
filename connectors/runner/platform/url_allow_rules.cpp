/*
 * Decides by host, scheme and port whether a request may leave, working on hosts in the form the
 * URL parser writes them. Both rules first refuse a URL without a host, then settle the names of
 * this computer, and only then compare with the hosts they were given. The endpoint rule reads its
 * configured text through the authority parser and asks the local network test before it accepts
 * plain http. Text that can't be read yields none or false, so a failed parse never widens what is
 * allowed. Nothing here keeps state between calls.
 */
#include "connectors/runner/platform/url_allow_rules.hpp"

#include <arpa/inet.h>

#include <algorithm>
#include <cstring>

#include "connectors/runner/platform/ascii.hpp"

namespace zelto::runner {

namespace {


constexpr std::string_view kGmailApiHosts[] = {"www.googleapis.com", "gmail.googleapis.com"};

bool has_host(const Url& url) { return url.host && !url.host->empty(); }

bool web_scheme(const Url& url) { return url.scheme == "http" || url.scheme == "https"; }

// Four decimal numbers of at most three digits, each up to 255.
std::optional<std::uint32_t> dotted_ipv4(std::string_view host) {
  std::uint32_t address = 0;
  int parts = 0;
  std::size_t pos = 0;
  while (parts < 4) {
    std::size_t end = pos;
    while (end < host.size() && host[end] >= '0' && host[end] <= '9') ++end;
    // Refuses an empty part, as in "1..2.3", and caps the digits before they are summed, so the
    // value stays at 999 or less and can't overflow.
    if (end == pos || end - pos > 3) return std::nullopt;
    unsigned value = 0;
    for (std::size_t i = pos; i < end; ++i) value = value * 10 + static_cast<unsigned>(host[i] - '0');
    if (value > 255) return std::nullopt;
    address = (address << 8) | value;
    ++parts;
    if (parts < 4) {
      if (end >= host.size() || host[end] != '.') return std::nullopt;
      pos = end + 1;
    } else if (end != host.size()) {
      return std::nullopt;
    }
  }
  return address;
}

bool is_local_ipv4(std::uint32_t a) {
  auto in = [a](std::uint32_t network, int bits) { return (a >> (32 - bits)) == (network >> (32 - bits)); };
  return in(0x00000000, 8) || in(0x0A000000, 8) || in(0x64400000, 10) || in(0x7F000000, 8) || in(0xA9FE0000, 16) ||
         in(0xAC100000, 12) || in(0xC0A80000, 16);
}

std::optional<std::uint16_t> parse_port_text(std::string_view text) {
  // One leading plus is accepted, so "+80" reads as 80, while "+" alone is left empty and gives
  // none.
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint32_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint32_t>(c - '0');
    // Testing after each digit keeps the value small enough that a long digit string can't wrap
    // round to a valid port.
    if (value > 65535) return std::nullopt;
  }
  return static_cast<std::uint16_t>(value);
}

}  // namespace

std::optional<std::string> base_url_host(std::string_view base) {
  auto url = parse_url(base);
  if (!url || !url->host || url->host->empty()) return std::nullopt;
  return url->host;
}

bool is_this_computer(std::string_view host) { return host == "localhost" || host == "127.0.0.1" || host == "[::1]"; }

bool mail_source_url_allowed(const std::optional<std::string>& cloud_host, const Url& url) {
  if (!has_host(url)) return false;
  // This returns for both outcomes, so another scheme on this computer, such as ftp, is refused
  // without reaching the host list.
  if (is_this_computer(*url.host)) return web_scheme(url);
  if (url.scheme != "https") return false;
  for (auto host : kGmailApiHosts) {
    if (*url.host == host) return true;
  }
  return cloud_host && *cloud_host == *url.host;
}

bool endpoint_url_allowed(const std::optional<std::string>& endpoint, const Url& url) {
  if (!has_host(url)) return false;
  if (is_this_computer(*url.host)) return web_scheme(url);
  bool matched = false;
  if (endpoint) {
    if (auto authority = parse_endpoint_authority(*endpoint); authority && authority->host == *url.host) {
      matched = authority->port ? url.port_or_default() == authority->port : !url.port.has_value();
    }
  }
  if (url.scheme == "https") return matched;
  if (url.scheme == "http") return matched && is_local_network_host(*url.host);
  return false;
}

std::optional<EndpointAuthority> parse_endpoint_authority(std::string_view text) {
  // Lower case lets a bare "Example.COM" equal the host of a parsed URL, which is compared byte
  // for byte.
  std::string copy = ascii_lowered(text);
  if (copy.find("://") != std::string::npos) {
    auto url = parse_url(copy);
    if (!url || !url->username.empty() || !url->password.empty() || !has_host(*url)) return std::nullopt;
    return EndpointAuthority{*url->host, url->port};
  }
  if (copy.find('@') != std::string::npos) return std::nullopt;
  // Without a slash, find gives npos and the whole text is kept; "host:1234/v1" is cut to
  // "host:1234".
  const std::string_view authority = std::string_view(copy).substr(0, copy.find('/'));
  if (authority.empty()) return std::nullopt;
  EndpointAuthority out;
  std::optional<std::string_view> port_text;
  // Brackets come first because an IPv6 address has colons of its own. "[::1]:8080" gives host
  // "[::1]", brackets kept as in `Url::host`, and port 8080.
  if (authority.starts_with('[')) {
    const std::size_t close = authority.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    out.host = std::string(authority.substr(0, close + 1));
    if (close + 1 < authority.size() && authority[close + 1] == ':') port_text = authority.substr(close + 2);
  } else if (const std::size_t colon = authority.find(':'); colon != std::string_view::npos) {
    if (colon == 0) return std::nullopt;
    out.host = std::string(authority.substr(0, colon));
    port_text = authority.substr(colon + 1);
  } else {
    out.host = std::string(authority);
  }
  if (port_text) {
    out.port = parse_port_text(*port_text);
    // A colon with nothing after it, as in "host:", fails here too instead of counting as no port.
    if (!out.port) return std::nullopt;
  }
  return out;
}

bool is_local_host(std::string_view endpoint) {
  auto authority = parse_endpoint_authority(endpoint);
  if (!authority) return false;
  if (is_this_computer(authority->host)) return true;
  return is_local_network_host(authority->host);
}

bool is_local_network_host(std::string_view host) {
  if (host.empty()) return false;
  if (auto address = dotted_ipv4(host)) return is_local_ipv4(*address);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    const std::string inner(host.substr(1, host.size() - 2));
    unsigned char bytes[16];
    if (inet_pton(AF_INET6, inner.c_str(), bytes) != 1) return false;
    static constexpr unsigned char kMappedPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
    if (std::memcmp(bytes, kMappedPrefix, 12) == 0) {
      const std::uint32_t v4 = (std::uint32_t{bytes[12]} << 24) | (std::uint32_t{bytes[13]} << 16) |
                               (std::uint32_t{bytes[14]} << 8) | bytes[15];
      return is_local_ipv4(v4);
    }
    const bool leading_zero = std::all_of(bytes, bytes + 15, [](unsigned char b) { return b == 0; });
    if (leading_zero && (bytes[15] == 1 || bytes[15] == 0)) return true;
    // The mask drops the lowest bit, so first bytes 0xFC and 0xFD both match (fc00::/7). The next
    // test keeps the top ten bits, fe80 to febf.
    if ((bytes[0] & 0xFE) == 0xFC) return true;
    return bytes[0] == 0xFE && (bytes[1] & 0xC0) == 0x80;
  }
  // Must precede the single-label test, which would otherwise take an unbracketed "2001:db8::1"
  // for a local name because it has no dot.
  if (host.find(':') != std::string_view::npos) return false;
  if (host.find('.') == std::string_view::npos) return true;
  return host.ends_with(".local") || host.ends_with(".lan") || host.ends_with(".home.arpa") ||
         host.ends_with(".internal");
}

}  // namespace zelto::runner
