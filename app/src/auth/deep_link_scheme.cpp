/*
 * Walks down the plugin settings one level at a time, testing presence and JSON type before each
 * access, so a malformed configuration yields no scheme instead of an exception.
 */
#include "app/src/auth/deep_link_scheme.hpp"

#include <boost/json/object.hpp>

namespace zelto::auth {

std::optional<std::string> desktop_deep_link_scheme(const PluginSettings& plugins) {
  const auto entry = plugins.find("deep-link");
  if (entry == plugins.end() || !entry->second.is_object()) return std::nullopt;
  const auto* desktop = entry->second.get_object().if_contains("desktop");
  if (desktop == nullptr || !desktop->is_object()) return std::nullopt;
  const auto* schemes = desktop->get_object().if_contains("schemes");
  if (schemes == nullptr || !schemes->is_array() || schemes->get_array().empty()) return std::nullopt;
  // Later elements are no fallback: ["", "x"] gives none, not "x".
  const auto& first = schemes->get_array().front();
  if (!first.is_string() || first.get_string().empty()) return std::nullopt;
  return std::string(first.get_string());
}

}  // namespace zelto::auth
