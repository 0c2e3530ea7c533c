#pragma once
// The URL parser of the HTTP platform, following the WHATWG URL Standard: scheme,
// authority with user information, hosts (domains through IDNA, IPv4 in every number
// form, IPv6, opaque hosts), port, path, query, fragment, and the standard serialisation.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zelto::runner {

enum class UrlHostKind { domain, ipv4, ipv6, opaque, empty };

/// A parsed URL record. `host` holds the serialised host ("example.com", "127.0.0.1",
/// "[::1]", or "" for an empty host); it is absent for URLs without an authority.
struct Url {
  std::string scheme;
  std::string username;
  std::string password;
  std::optional<std::string> host;
  UrlHostKind host_kind = UrlHostKind::empty;
  /// Absent when the URL names none or names its scheme's default port.
  std::optional<std::uint16_t> port;
  /// The path segments; unused when `opaque_path` is set.
  std::vector<std::string> path;
  bool has_opaque_path = false;
  std::string opaque_path;
  std::optional<std::string> query;
  std::optional<std::string> fragment;

  bool is_special() const;
  /// The whole URL as the standard serialises it.
  std::string href() const;
  /// href without the fragment.
  std::string href_without_fragment() const;
  std::string pathname() const;
  /// The port the URL names, else its scheme's default port.
  std::optional<std::uint16_t> port_or_default() const;
};

/// The faults a parse reports; their texts are those of `url_error_text`.
enum class UrlError {
  empty_host,
  idna,
  invalid_port,
  invalid_ipv4_address,
  invalid_ipv6_address,
  invalid_domain_character,
  relative_url_without_base,
  relative_url_with_cannot_be_a_base_base,
  set_host_on_cannot_be_a_base_url,
  overflow,
};

/// "empty host", "invalid port number", "relative URL without a base", ...
std::string_view url_error_text(UrlError error);

/// Parses `input` (UTF-8; invalid sequences read as U+FFFD) against an optional base URL.
std::expected<Url, UrlError> parse_url(std::string_view input, const Url* base = nullptr);

/// Each "%" followed by two hex digits as that byte; any other "%" stays. The bytes come
/// back as they decode, possibly not UTF-8.
std::string percent_decode(std::string_view text);

/// 80 for "http" and "ws", 443 for "https" and "wss", 21 for "ftp"; none otherwise.
std::optional<std::uint16_t> default_port_of_scheme(std::string_view scheme);

}  // namespace zelto::runner
