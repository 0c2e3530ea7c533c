#pragma once
// Which URLs may be given which stored credential. Every request that carries the cloud
// session or an AI key asks these rules first, so a credential reaches only the cloud
// service over https, the one cloud service run on this computer that CLOUD_AUTH_URL
// names, or the endpoint its own secret was stored for. The rules send nothing and set no
// header.

#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "app/src/lib/gate_config.hpp"
#include "connectors/runner/platform/url.hpp"

namespace zelto::net {

/// The host of the cloud service's production address (the built-in gate configuration's
/// CLOUD_AUTH_URL): the one host that every credential may reach over https. Empty when
/// the build names no production cloud: then no host but this computer's is given one.
inline constexpr std::string_view kProductionCloudHost =
    lib::kProductionCloudAuthUrl.empty() ? std::string_view()
                                         : lib::kProductionCloudAuthUrl.substr(std::string_view("https://").size());
static_assert(lib::kProductionCloudAuthUrl.empty() ||
                  (lib::kProductionCloudAuthUrl.starts_with("https://") && !kProductionCloudHost.empty() &&
                   kProductionCloudHost.find_first_of("/:?#@") == std::string_view::npos),
              "the production address is a bare host over https");

/// The refusal for a credential bound for this computer anywhere but the local cloud.
inline constexpr std::string_view kNoLocalServiceRefusal = "url_not_allowed: no local service may be given a credential";

/// A cloud service that runs on this computer: its host text as the URL parser writes it
/// ("127.0.0.1", "[::1]" or "localhost") and its port.
struct LocalCloudEndpoint {
  std::string host;
  std::uint16_t port = 0;
  bool operator==(const LocalCloudEndpoint&) const = default;
};

/// The meta map of a stored secret by its name: none when nothing is stored under it, or
/// the secret store's error text. The rules for the AI credentials read "provider" and
/// "endpoint" from it.
using SecretMetaReader =
    std::function<std::expected<std::optional<std::map<std::string, std::string>>, std::string>(std::string_view)>;

/// The local cloud endpoint that the value of CLOUD_AUTH_URL names: when the value parses
/// as a URL whose host names this computer and whose port is known (written, else the
/// scheme's default), that host and port; none for anything else, the absent value
/// included.
std::optional<LocalCloudEndpoint> local_cloud_endpoint(std::optional<std::string_view> cloud_auth_url);

/// local_cloud_endpoint of the environment variable CLOUD_AUTH_URL (only the environment,
/// never the gate configuration). Never fails.
std::optional<LocalCloudEndpoint> cloud_base_url();

/// Whether `url` may receive the credential `credential` (none: no credential), with the
/// local cloud `local`. The refusal is "url_not_allowed: " followed by the URL as the
/// parser writes it, or kNoLocalServiceRefusal for this computer. `read_meta` is asked
/// only for the AI credentials "ai" and "ai_probe"; without one, their endpoint rules
/// allow nothing.
std::expected<void, std::string> credential_url_allowed(const runner::Url& url, std::optional<std::string_view> credential,
                                                        const std::optional<LocalCloudEndpoint>& local,
                                                        const SecretMetaReader& read_meta = {});

/// Parses `url` and applies credential_url_allowed: the parsed URL, or the refusal; a text
/// that does not parse is refused with "url_not_allowed: " and the parser's error text.
std::expected<runner::Url, std::string> apply_credential(std::string_view url, std::optional<std::string_view> credential,
                                                         const std::optional<LocalCloudEndpoint>& local,
                                                         const SecretMetaReader& read_meta = {});

}  // namespace zelto::net
