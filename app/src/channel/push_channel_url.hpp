#pragma once
// The push channel's one URL, derived at start from the cloud auth URL, and the check
// that it may carry the session before the channel ever connects.

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "app/src/net/credential_rules.hpp"
#include "connectors/runner/platform/url.hpp"

namespace zelto::channel {

/// The path every channel URL has.
inline constexpr std::string_view kChannelPath = "/account/ws";

/// The cloud auth URL (white space around it trimmed) with "http" made "ws" and "https"
/// made "wss", the path "/account/ws", and neither query nor fragment; host and port
/// stay. None for a text that is no URL or has another scheme.
std::optional<std::string> push_channel_url(std::string_view cloud_auth_url);

/// The parsed channel URL when its http(s) form may receive the session credential with
/// the local cloud `local`; else "url_not_allowed: " + the parser's text, "url_not_allowed:
/// scheme " + a scheme other than ws and wss, or the credential rules' refusal.
std::expected<runner::Url, std::string> push_channel_check_url(std::string_view channel_url,
                                                               const std::optional<net::LocalCloudEndpoint>& local);

}  // namespace zelto::channel
