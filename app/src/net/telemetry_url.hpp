#pragma once
// Where the telemetry client may send its events: the telemetry service's production
// address over https, or a service on this computer over plain http, always at the root
// path and with nothing in the address that could carry data besides the events.

#include <expected>
#include <string>
#include <string_view>

#include "app/src/lib/gate_config.hpp"
#include "connectors/runner/platform/url.hpp"

namespace zelto::net {

/// The host of the telemetry service's production address (the built-in gate
/// configuration's TELLVANE_URL).
inline constexpr std::string_view kProductionTelemetryHost = "tellvane.quenth.works";
static_assert(lib::kBuiltInGateConfig.find(R"("TELLVANE_URL":"https://tellvane.quenth.works")") != std::string_view::npos,
              "the production telemetry host is the built-in configuration's");

/// Parses `url` and accepts only scheme "https" with kProductionTelemetryHost, or scheme
/// "http" with a host naming this computer ("localhost", "127.0.0.1", "[::1]" as the
/// parser writes them), any port; and then only with no user name, no password, the
/// path "/", no query and no fragment (an empty "?" or "#" counts). A text that does not
/// parse gives "url_not_allowed: " + the parser's error text; any other refusal
/// "url_not_allowed: " + the URL as the parser writes it.
std::expected<runner::Url, std::string> check_telemetry_url(std::string_view url);

}  // namespace zelto::net
