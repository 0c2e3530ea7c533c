/*
 * Parses a telemetry address and returns it only if its origin is accepted and nothing else is
 * attached to it; otherwise the caller gets a refusal text.
 */
#include "app/src/net/telemetry_url.hpp"

#include "connectors/runner/platform/url_allow_rules.hpp"

namespace zelto::net {

namespace {

bool is_allowed_telemetry_origin(const runner::Url& url) {
  if (!url.host) return false;
  // In a build without a production host every https address is refused, even one whose host is
  // empty.
  if (url.scheme == "https") return !kProductionTelemetryHost.empty() && *url.host == kProductionTelemetryHost;
  if (url.scheme == "http") return runner::is_this_computer(*url.host);
  return false;
}

bool carries_nothing_but_the_origin(const runner::Url& url) {
  return url.username.empty() && url.password.empty() && !url.has_opaque_path && url.pathname() == "/" &&
         !url.query && !url.fragment;
}

}  // namespace

std::expected<runner::Url, std::string> check_telemetry_url(std::string_view url) {
  auto parsed = runner::parse_url(url);
  if (!parsed) return std::unexpected("url_not_allowed: " + std::string(runner::url_error_text(parsed.error())));
  // Both tests must pass: localhost over http with path "/x" has an accepted origin but is refused
  // for its path.
  if (!is_allowed_telemetry_origin(*parsed) || !carries_nothing_but_the_origin(*parsed)) {
    return std::unexpected("url_not_allowed: " + parsed->href());
  }
  return std::move(*parsed);
}

}  // namespace zelto::net
