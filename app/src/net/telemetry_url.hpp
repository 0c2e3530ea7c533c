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
/// configuration's TELLVANE_URL, "https://<host>/"); empty when the build names none,
/// and then only a service on this computer is accepted.
inline constexpr std::string_view kProductionTelemetryUrl = ZELTO_TELEMETRY_URL;
inline constexpr std::string_view kProductionTelemetryHost =
    kProductionTelemetryUrl.empty()
        ? std::string_view()
        : kProductionTelemetryUrl.substr(std::string_view("https://").size(),
                                         kProductionTelemetryUrl.size() - std::string_view("https://").size() - 1);
static_assert(kProductionTelemetryUrl.empty() ||
                  (kProductionTelemetryUrl.starts_with("https://") && kProductionTelemetryUrl.ends_with("/") &&
                   !kProductionTelemetryHost.empty() && kProductionTelemetryHost.find_first_of("/:?#@") == std::string_view::npos),
              "the production telemetry address is https://, a bare host and /");

/// Parses `url` and accepts only scheme "https" with kProductionTelemetryHost (when the
/// build names one), or scheme
/// "http" with a host naming this computer ("localhost", "127.0.0.1", "[::1]" as the
/// parser writes them), any port; and then only with no user name, no password, the
/// path "/", no query and no fragment (an empty "?" or "#" counts). A text that does not
/// parse gives "url_not_allowed: " + the parser's error text; any other refusal
/// "url_not_allowed: " + the URL as the parser writes it.
std::expected<runner::Url, std::string> check_telemetry_url(std::string_view url);

}  // namespace zelto::net
