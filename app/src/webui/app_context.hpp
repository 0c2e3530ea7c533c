#pragma once
// The application context: built once at start, before the shell starts, and kept
// read-only by the shell for the life of the process. It holds the configuration record
// and the package information, the permission manifests, the page capability with the
// global page scripts, and the embedded page with the window icon.

#include <expected>
#include <string>

#include "app/src/webui/app_configuration.hpp"
#include "app/src/webui/embedded_assets.hpp"
#include "app/src/webui/page_capability.hpp"
#include "app/src/webui/permissions.hpp"

namespace zelto::webui {

struct AppContext {
  ConfigRecord config;
  PackageInfo package;
  ManifestMap manifests;
  PageCapability capability;
  /// The embedded page; a static table that outlives the context.
  const EmbeddedAssetSet* assets = nullptr;
  RawIcon window_icon;
};

/// Builds the whole context from the embedded configuration (app/config/zelto.conf.json),
/// the permission manifests, the two grants and the global page scripts, around the
/// given asset set and window icon. The work needs more stack than a default thread has
/// (the caller runs it on a thread of its own). A failure is a fault of the build (the
/// configuration text, the version or a grant), never of the machine: the caller ends
/// the start with the text.
std::expected<AppContext, std::string> generate_context(const EmbeddedAssetSet& assets, RawIcon window_icon);

}  // namespace zelto::webui
