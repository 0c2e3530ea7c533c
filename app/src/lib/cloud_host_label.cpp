#include "app/src/lib/cloud_host_label.hpp"

#include "connectors/runner/platform/url.hpp"

namespace zelto::lib {

std::string cloud_host_label(std::string_view url) {
  auto parsed = runner::parse_url(url);
  if (!parsed || !parsed->host || parsed->host->empty()) return std::string(kUnnamedCloudLabel);
  std::string label = *parsed->host;
  // The parser leaves the port out when it is the scheme's default, so only a port the
  // peer is really reached on beyond the usual one shows.
  if (parsed->port) label += ":" + std::to_string(*parsed->port);
  return label;
}

}  // namespace zelto::lib
