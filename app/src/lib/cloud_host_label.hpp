#pragma once
// The short name of the cloud peer that the push channel writes into its log lines
// ("push channel: connected to 127.0.0.1:8787").

#include <string>
#include <string_view>

namespace zelto::lib {

/// What the label is when the URL names no host.
inline constexpr std::string_view kUnnamedCloudLabel = "the cloud";

/// The URL's host as the URL standard writes it (an IPv6 address in brackets), then ":"
/// and the port when the URL names one other than its scheme's default; "the cloud" for
/// a text that is no URL or a URL without a host. Pure; never fails.
std::string cloud_host_label(std::string_view url);

}  // namespace zelto::lib
