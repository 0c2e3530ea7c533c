#pragma once
// The desktop deep-link scheme of the application configuration: the scheme through which
// the cloud's landing page hands the person back to the program.

#include <map>
#include <optional>
#include <string>

#include <boost/json/value.hpp>

namespace zelto::auth {

/// The application configuration's plugin settings: plugin name to its JSON settings.
using PluginSettings = std::map<std::string, boost::json::value>;

/// The first element of "deep-link" → "desktop" → "schemes" when that is a non-empty array
/// whose first element is a non-empty string; none otherwise (a missing step or one of
/// another JSON type included). The shipped configuration gives "zelto".
std::optional<std::string> desktop_deep_link_scheme(const PluginSettings& plugins);

}  // namespace zelto::auth
