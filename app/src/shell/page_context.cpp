/*
 * Connects the application context to the shell's builder, so that page requests and page commands
 * are answered from it. The asset handler and the command check each hold a share of the context
 * and can run long after `plug_page_context` has returned. A page command is judged by its key,
 * the calling window's label and whether the page's URL is of the program's own origin.
 */
#include "app/src/shell/page_context.hpp"

#include <optional>
#include <utility>

#include "app/src/webui/app_context.hpp"

namespace zelto::shell {

std::expected<std::vector<const webui::CommandGrant*>, std::string> page_command_grants(
    const webui::AppContext& context, std::string_view key, std::string_view window_label, std::string_view page_url) {
  // The window label alone names the grant: the shell's web views carry no label of
  // their own.
  return webui::check_page_command(context.capability, key, window_label, "", webui::is_app_origin(page_url));
}

std::expected<void, std::string> check_page_command(const webui::AppContext& context,
                                                     const webshell::PageCommand& command) {
  // Only whether there are grants counts here; the list itself is dropped.
  auto grants = page_command_grants(context, command.command, command.window.label(), command.page_url);
  if (!grants) return std::unexpected(std::move(grants.error()));
  return {};
}

webshell::AssetHandler page_asset_handler(std::shared_ptr<const webui::AppContext> context) {
  // An empty directive map is no policy at all.
  const webui::CspDirectives& configured = context->config.app.security.csp;
  std::optional<webui::CspDirectives> policy;
  // Copied once, when the handler is made, so each request is served under the same policy.
  if (!configured.empty()) policy = configured;
  return [context = std::move(context), policy = std::move(policy)](const webshell::AssetRequest& request) {
    webui::AssetAnswer answer = webui::get_asset(*context->assets, policy, request.path, webshell::kAssetOrigin);
    webshell::AssetResponse response;
    response.status = answer.status;
    response.content_type = std::move(answer.content_type);
    response.body = std::move(answer.body);
    response.headers = std::move(answer.headers);
    return response;
  };
}

void plug_page_context(webshell::AppBuilder& builder, std::shared_ptr<const webui::AppContext> context,
                       PageCommandStep check) {
  const webui::RawIcon& icon = context->window_icon;
  // An icon with a zero side counts as none, and the builder's icon is then left alone.
  if (icon.width != 0 && icon.height != 0) builder.window_icon(icon.width, icon.height, icon.rgba);
  builder.page_scripts(context->capability.global_page_scripts);
  builder.asset_handler(page_asset_handler(context));
  if (check) {
    // `context` is captured by copy, so the reference given to `check` stays valid for as long as
    // the shell keeps this function.
    builder.page_command_check([context, check = std::move(check)](const webshell::PageCommand& command) {
      return check(*context, command);
    });
  }
}

}  // namespace zelto::shell
