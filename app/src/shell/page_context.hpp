#pragma once
// What the shell takes of the application context for the page: the embedded assets
// served under the configured policy, the global page scripts, the window icon, and the
// check of every page command against the page capability for the calling window.

#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "app/src/shell/desktop_steps.hpp"
#include "app/src/webshell/app.hpp"
#include "app/src/webui/page_capability.hpp"

namespace zelto::shell {

/// The grants of `key` for the window `window_label` and a page at `page_url` (local when
/// of the program's own origin), or "Command <key> not allowed by ACL".
std::expected<std::vector<const webui::CommandGrant*>, std::string> page_command_grants(
    const webui::AppContext& context, std::string_view key, std::string_view window_label, std::string_view page_url);

/// The program's check of a page command (the default step): passes when the capability
/// grants the command's key to the calling window's label for the page's origin.
std::expected<void, std::string> check_page_command(const webui::AppContext& context,
                                                     const webshell::PageCommand& command);

/// The request handler of the program's origin: the context's embedded assets, an HTML
/// page with the configuration's content security policy.
webshell::AssetHandler page_asset_handler(std::shared_ptr<const webui::AppContext> context);

/// Gives `builder` the context's page: the asset handler, the global page scripts in
/// their order, the window icon, and `check` over the context for every page command.
void plug_page_context(webshell::AppBuilder& builder, std::shared_ptr<const webui::AppContext> context,
                       PageCommandStep check);

}  // namespace zelto::shell
