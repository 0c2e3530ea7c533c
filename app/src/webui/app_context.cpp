/*
 * Assembles the application context in one pass: the configuration record is read first, the
 * package information is derived from it, and the page capability is resolved against the
 * permission manifests; the first of these to fail ends the work with its error text.
 */
#include "app/src/webui/app_context.hpp"

#include <utility>

#include "app/src/lib/app_configs.hpp"
#include "app/src/webui/page_scripts.hpp"

namespace zelto::webui {

std::expected<AppContext, std::string> generate_context(const EmbeddedAssetSet& assets, RawIcon window_icon) {
  auto config = read_config_record(lib::production_app_config());
  if (!config) return std::unexpected("the embedded application configuration does not read: " + config.error());
  auto package = package_info(*config);
  if (!package) return std::unexpected(std::move(package.error()));
  ManifestMap manifests = permission_manifests();
  auto capability = build_page_capability(manifests, page_grants());
  if (!capability) return std::unexpected("the page capability does not resolve: " + capability.error());
  // The shell puts its page interface into every page only when the configuration turns
  // the global page interface on.
  if (config->app.with_global_page_interface) {
    for (const std::string_view script : global_page_scripts()) capability->global_page_scripts.emplace_back(script);
  }
  // The locals are moved only here, since the steps above still read them. The asset set is kept
  // by address, not copied, so a temporary passed as `assets` would leave the context with a
  // dangling pointer.
  return AppContext{std::move(*config), std::move(*package), std::move(manifests), std::move(*capability), &assets,
                    window_icon};
}

}  // namespace zelto::webui
