#pragma once
// The permission manifests of the application context: one for the program's own
// commands ("__app-acl__": an allow- and a deny-permission per command, by the naming
// rule) and one for each command group of the shell and each of its plug-ins, with their
// default sets. Grants name permissions from these; the page capability is resolved
// from them once, when the context is built.

#include <array>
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

namespace zelto::webui {

/// The manifest of the program's own commands.
inline constexpr std::string_view kProgramManifest = "__app-acl__";

/// The program's IPC commands, in byte order: the names its dispatch answers and the
/// page's code calls. The shell's command table holds exactly these (its tests check it).
inline constexpr std::array<std::string_view, 54> kProgramCommandNames{
    "account_data_exists", "account_ready", "agent_install_claude_desktop", "agent_install_codex",
    "agent_save_mcpb", "agent_set_enabled", "agent_status", "app_log_tail", "auth_begin", "autostart_set",
    "autostart_status", "channel_status", "context_get", "debug_flush_analytics", "debug_force_panic",
    "debug_force_segfault", "debug_kill_webview", "get_app_config", "get_app_version", "keyring_status",
    "kl_act", "kl_actions", "kl_artifact", "kl_health", "kl_refine", "kl_run_agent", "kl_stats", "kl_view",
    "kv_delete", "kv_get", "kv_list", "kv_set", "kv_take", "open_external", "platform_fetch",
    "runtime_reconfigure", "runtime_start", "runtime_stop", "secret_delete", "secret_set", "secret_status",
    "sources_cancel", "sources_forget", "sources_register", "sources_state", "sources_sync",
    "telemetry_error_shown", "telemetry_screen", "telemetry_status", "updater_install", "updater_restart",
    "updater_state", "window_hide_to_tray", "window_show_from_tray"};

/// The program's IPC command names (`kProgramCommandNames`).
inline std::span<const std::string_view> program_command_names() { return kProgramCommandNames; }

/// One permission: the commands it allows and denies, and the scope it carries.
struct Permission {
  std::optional<std::uint64_t> version;
  /// Equal to the permission's key in its manifest.
  std::string identifier;
  /// None: the context carries no descriptions.
  std::optional<std::string> description;
  std::vector<std::string> commands_allow;
  std::vector<std::string> commands_deny;
  /// Scope objects the permission itself carries (none, apart from the opener's URLs).
  std::vector<ScopeObject> scope_allow;
  std::vector<ScopeObject> scope_deny;
  /// None means every platform.
  std::optional<std::vector<std::string>> platforms;
};

/// A named group of permissions of the same manifest, by identifier, in order.
struct PermissionSet {
  std::string identifier;
  std::vector<std::string> permissions;
};

struct Manifest {
  /// The permissions a grant of "<manifest>:default" gives, in order; none for the program.
  std::optional<PermissionSet> default_set;
  std::map<std::string, Permission, std::less<>> permissions;
  std::map<std::string, PermissionSet, std::less<>> permission_sets;
  /// None in every manifest here: the only scoped commands take URL patterns.
  std::optional<std::string> global_scope_schema;
};

/// Manifest name -> manifest, in byte order of the names.
using ManifestMap = std::map<std::string, Manifest, std::less<>>;

/// "allow-" + the command with every "_" as "-": the permission that allows it alone.
std::string allow_permission(std::string_view command);
/// "deny-" + the command with every "_" as "-": the permission that denies it alone.
std::string deny_permission(std::string_view command);

/// The program's manifest from its command names, by the naming rule: for a command c and
/// k = c with every "_" as "-", "allow-" + k allows exactly [c] and "deny-" + k denies
/// exactly [c]. The names may come in any order.
Manifest program_manifest(std::span<const std::string_view> command_names);

/// The shell's groups and plug-ins ("app", "event", "http", ..., "window") with their
/// default sets, and the program's manifest under "__app-acl__".
ManifestMap permission_manifests();

/// The command key a permission of `manifest` admits `command` by: the bare name for the
/// program's own commands, "plugin:<manifest>|<command>" for the shell's.
std::string command_key(std::string_view manifest, std::string_view command);

/// The permission a grant names: "<manifest>:<identifier>" for the shell's manifests, the
/// bare identifier for the program's. Identifiers compare whole, byte for byte; null when
/// nothing has that name (a default set is not a permission: see `resolve_permission`).
const Permission* find_permission(const ManifestMap& manifests, std::string_view reference);

/// One permission a grant resolves to, with the manifest it belongs to.
struct ResolvedPermission {
  std::string_view manifest;
  const Permission* permission = nullptr;
};

/// The permissions a grant's reference stands for: one permission, or the members of a
/// default set ("<manifest>:default") or named set, in the set's order. Fails with a
/// sentence naming the reference when it names nothing.
std::expected<std::vector<ResolvedPermission>, std::string> resolve_permission(const ManifestMap& manifests,
                                                                               std::string_view reference);

}  // namespace zelto::webui
