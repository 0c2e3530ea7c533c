#pragma once
// The page capability: what the page in the program's window may invoke, per window
// label, settled once when the context is built by resolving the two grants ("main" and
// "main-sim") against the permission manifests. The shell asks `check_page_command` on
// every IPC call of a page; only the resolved tables are read at run time.

#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "app/src/webui/command_scope.hpp"
#include "app/src/webui/permissions.hpp"

namespace zelto::webui {

/// The scheme and origin the shell serves the embedded page from.
inline constexpr std::string_view kAppScheme = "zelto-app";
inline constexpr std::string_view kAppOrigin = "zelto-app://localhost";

/// The two window labels the main window carries: normal run and simulated context.
inline constexpr std::string_view kMainWindowLabel = "main";
inline constexpr std::string_view kSimulatedWindowLabel = "main-sim";

/// Shell command keys the shell implements ("plugin:<group>|<command>").
inline constexpr std::string_view kHttpFetch = "plugin:http|fetch";  // start a request
inline constexpr std::string_view kHttpFetchCancel = "plugin:http|fetch_cancel";
inline constexpr std::string_view kHttpFetchSend = "plugin:http|fetch_send";
inline constexpr std::string_view kHttpFetchReadBody = "plugin:http|fetch_read_body";
inline constexpr std::string_view kHttpFetchCancelBody = "plugin:http|fetch_cancel_body";
inline constexpr std::string_view kNotificationPermissionQuery = "plugin:notification|is_permission_granted";
/// Showing a notice: in the notification manifest, never granted to the page.
inline constexpr std::string_view kNotificationNotify = "plugin:notification|notify";
inline constexpr std::string_view kErrorReportEnvelope = "plugin:error-report|envelope";
inline constexpr std::string_view kAppVersion = "plugin:app|version";

/// One entry of the resolved command table.
struct CommandGrant {
  /// Window-label patterns ("*" any run, "?" any one character; else bytes compare).
  std::vector<std::string> windows;
  /// Webview-label patterns; empty: the window label alone decides.
  std::vector<std::string> webviews;
  /// The entry admits pages of the program's own origin only.
  bool local_origin = true;
  /// The number of the entry's scope in `PageCapability::command_scopes`.
  std::optional<std::uint32_t> scope;
  friend bool operator==(const CommandGrant&, const CommandGrant&) = default;
};

struct PageCapability {
  /// Command key -> its entries in grant order ("main" first), keys in byte order.
  std::map<std::string, std::vector<CommandGrant>, std::less<>> allowed;
  /// Same form; what a grant denies explicitly (nothing, for this page).
  std::map<std::string, std::vector<CommandGrant>, std::less<>> denied;
  /// Scope number (from 1, in resolution order) -> scope.
  std::map<std::uint32_t, CommandScope> command_scopes;
  /// Group name -> scope for every command of the group; none here.
  std::map<std::string, CommandScope, std::less<>> global_scopes;
  /// The program's own commands pass the same table.
  bool program_commands_checked = true;
  /// The scripts the shell adds to every page it loads, in order.
  std::vector<std::string> global_page_scripts;
};

/// One permission a grant names ("<manifest>:<identifier>", or bare for the program's),
/// with the scope the grant gives its commands.
struct GrantedPermission {
  std::string reference;
  std::optional<CommandScope> scope;
};

/// One grant: the permissions it gives to the window with its label.
struct PageGrant {
  std::string identifier;
  std::string window;
  std::vector<GrantedPermission> permissions;
};

/// The URL scope of the page's HTTP commands: plain http to the loopback addresses and
/// names, any port and path, and https to the built-in sign-in service's host (fixed at
/// build time, never a changed CLOUD_AUTH_URL).
CommandScope page_http_scope();

/// The grants "main" and "main-sim" (no HTTP and no `open_external` in a simulated context).
std::vector<PageGrant> page_grants();

/// Resolves the grants against the manifests: every permission contributes its commands
/// (a default set those of its members), one entry per allowed command with the grant's
/// window label and local origin; a scoped permission's commands get scope numbers 1, 2, ...
/// in resolution order; the grants' entries merge per key in grant order. Fails with a
/// sentence when a grant names no permission.
std::expected<PageCapability, std::string> build_page_capability(const ManifestMap& manifests,
                                                                 std::span<const PageGrant> grants);

/// The matching entries, or "Command <key> not allowed by ACL": the entries of `key`
/// whose window (and, where listed, webview) patterns match the labels and whose origin
/// admits the page. Keys and labels compare as bytes.
std::expected<std::vector<const CommandGrant*>, std::string> check_page_command(
    const PageCapability& capability, std::string_view key, std::string_view window_label,
    std::string_view webview_label, bool page_is_local);

/// The union of the scopes the entries name (allow lists and deny lists, each once).
CommandScope scope_of(const PageCapability& capability, const std::vector<const CommandGrant*>& grants);

/// Whether a page URL is of the program's own origin ("zelto-app://localhost/..."): that
/// scheme and host, no port and no user information.
bool is_app_origin(std::string_view page_url);

}  // namespace zelto::webui
