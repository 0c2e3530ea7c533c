/*
 * Builds the permission manifests from constant command tables and looks permissions up in them by
 * reference. Each command yields an allow and a deny permission, and each shell group also gets a
 * default set naming the allow permissions of its default commands. permission_manifests collects
 * the program's manifest and the shell's into one map. resolve_permission turns a reference into
 * pointers into that map, so the map must outlive the result and keep its entries.
 */
#include "app/src/webui/permissions.hpp"

#include <algorithm>
#include <ranges>

namespace zelto::webui {
namespace {

using Names = std::span<const std::string_view>;

// One manifest of the shell: the commands its default set allows, and the commands it
// has permissions for that the default set leaves out.
struct ShellGroup {
  std::string_view manifest;
  // Both spans point at the constant arrays below, which last as long as the program.
  Names defaults;
  // These commands get their pair of permissions too, but a grant has to name them one by one.
  Names others;
};

// The lengths of these arrays are written by hand. Too many names do not compile, but too few
// leave empty names at the end, and each of those would become the permissions "allow-" and
// "deny-".
constexpr std::array<std::string_view, 8> kAppDefaults{"version",      "name",
                                                       "identifier",   "bundle_type",
                                                       "shell_version", "supports_multiple_windows",
                                                       "register_listener", "remove_listener"};
constexpr std::array<std::string_view, 4> kAppOthers{"show", "hide", "set_theme", "default_window_icon"};
constexpr std::array<std::string_view, 4> kEventDefaults{"listen", "unlisten", "emit", "emit_to"};
// The order of the HTTP plug-in's default set numbers the page's command scopes 1 to 5.
constexpr std::array<std::string_view, 5> kHttpDefaults{"fetch", "fetch_cancel", "fetch_send", "fetch_read_body",
                                                        "fetch_cancel_body"};
constexpr std::array<std::string_view, 5> kImageDefaults{"from_bytes", "from_path", "new", "rgba", "size"};
constexpr std::array<std::string_view, 22> kMenuDefaults{
    "new",       "append",         "prepend",         "insert",          "remove",
    "remove_at", "items",          "get",             "popup",           "create_default",
    "set_as_app_menu", "set_as_window_menu", "text",  "set_text",        "is_enabled",
    "set_enabled", "set_accelerator", "set_as_windows_menu", "set_as_help_menu", "is_checked",
    "set_checked", "set_icon"};
// The set includes notify, so granting "notification:default" would let the page show notices. The
// page grants name only "notification:allow-is-permission-granted".
constexpr std::array<std::string_view, 3> kNotificationDefaults{"is_permission_granted", "request_permission",
                                                                "notify"};
constexpr std::array<std::string_view, 4> kNotificationOthers{"cancel", "get_active", "get_pending",
                                                              "remove_active"};
constexpr std::array<std::string_view, 8> kPathDefaults{"resolve_directory", "resolve", "normalize", "join",
                                                        "dirname",           "extname", "basename",  "is_absolute"};
constexpr std::array<std::string_view, 1> kResourcesDefaults{"close"};
// The page is granted envelope by its own permission, not this set, so breadcrumb stays out of its
// reach.
constexpr std::array<std::string_view, 2> kErrorReportDefaults{"envelope", "breadcrumb"};
constexpr std::array<std::string_view, 12> kTrayDefaults{
    "new",         "get_by_id",        "remove_by_id",         "set_icon",
    "set_menu",    "set_tooltip",      "set_title",            "set_visible",
    "set_temp_dir_path", "set_icon_as_template", "set_icon_with_as_template", "set_show_menu_on_left_click"};
constexpr std::array<std::string_view, 4> kWebviewDefaults{"get_all_webviews", "webview_position", "webview_size",
                                                           "internal_toggle_devtools"};
constexpr std::array<std::string_view, 4> kWebviewOthers{"create_webview_window", "webview_close",
                                                         "set_webview_zoom", "print"};
constexpr std::array<std::string_view, 28> kWindowDefaults{
    "get_all_windows", "scale_factor",     "inner_position",   "outer_position",   "inner_size",
    "outer_size",      "is_fullscreen",    "is_minimized",     "is_maximized",     "is_focused",
    "is_decorated",    "is_resizable",     "is_maximizable",   "is_minimizable",   "is_closable",
    "is_visible",      "is_enabled",       "is_always_on_top", "title",            "theme",
    "current_monitor", "primary_monitor",  "monitor_from_point", "available_monitors", "cursor_position",
    "activity_name",   "scene_identifier", "internal_toggle_maximize"};
// Starting a window drag changes the window, so it is outside the read-only default set.
constexpr std::array<std::string_view, 12> kWindowOthers{
    "start_dragging", "close",       "destroy",      "show",        "hide",     "set_title",
    "set_size",       "set_position", "set_fullscreen", "minimize", "maximize", "set_focus"};
constexpr std::array<std::string_view, 1> kDeepLinkDefaults{"get_current"};
constexpr std::array<std::string_view, 3> kDeepLinkOthers{"register", "unregister", "is_registered"};
constexpr std::array<std::string_view, 1> kLogDefaults{"log"};
constexpr std::array<std::string_view, 2> kOpenerDefaults{"open_url", "reveal_item_in_dir"};
constexpr std::array<std::string_view, 1> kOpenerOthers{"open_path"};
constexpr std::array<std::string_view, 4> kUpdaterDefaults{"check", "download", "install", "download_and_install"};

// The first field is the name used before the colon in a reference and after "plugin:" in a
// command key, so changing one changes both. The length must be raised together with the list.
constexpr std::array<ShellGroup, 16> kShellGroups{{
    {"app", kAppDefaults, kAppOthers},
    {"deep-link", kDeepLinkDefaults, kDeepLinkOthers},
    {"error-report", kErrorReportDefaults, {}},
    {"event", kEventDefaults, {}},
    {"http", kHttpDefaults, {}},
    {"image", kImageDefaults, {}},
    {"log", kLogDefaults, {}},
    {"menu", kMenuDefaults, {}},
    {"notification", kNotificationDefaults, kNotificationOthers},
    {"opener", kOpenerDefaults, kOpenerOthers},
    {"path", kPathDefaults, {}},
    {"resources", kResourcesDefaults, {}},
    {"tray", kTrayDefaults, {}},
    {"updater", kUpdaterDefaults, {}},
    {"webview", kWebviewDefaults, kWebviewOthers},
    {"window", kWindowDefaults, kWindowOthers},
}};

// The opener's own default URL scope: mail, telephone, http and https links. It is part of
// the opener's default set; the page is granted nothing of the opener.
constexpr std::string_view kOpenerUrlsPermission = "allow-default-urls";
// These become the allow scope of a permission that has no commands of its own.
constexpr std::array<std::string_view, 4> kOpenerDefaultUrls{"mailto:*", "tel:*", "http://*", "https://*"};

// The pair of permissions of one command, by the naming rule.
void add_command_pair(Manifest& manifest, std::string_view command) {
  Permission allow;
  allow.identifier = allow_permission(command);
  allow.commands_allow = {std::string(command)};
  Permission deny;
  deny.identifier = deny_permission(command);
  deny.commands_deny = {std::string(command)};
  // The identifier is the map key, and a later pair replaces an earlier one. Names that differ
  // only in "_" and "-", such as set_icon and set-icon, would share "allow-set-icon", and the last
  // one added would win.
  manifest.permissions.insert_or_assign(allow.identifier, std::move(allow));
  manifest.permissions.insert_or_assign(deny.identifier, std::move(deny));
}

// Every command of the group gets its pair; only the default ones are also listed in the set, in
// table order. That order carries through resolve_permission to the numbering of scopes.
Manifest shell_manifest(const ShellGroup& group) {
  Manifest manifest;
  PermissionSet defaults{"default", {}};
  for (const std::string_view command : group.defaults) {
    add_command_pair(manifest, command);
    // The set holds identifiers, not commands, so the name must be formed by the same rule as in
    // add_command_pair or the set could not be resolved.
    defaults.permissions.push_back(allow_permission(command));
  }
  for (const std::string_view command : group.others) add_command_pair(manifest, command);
  // Only the opener has a permission that is not derived from a command.
  if (group.manifest == "opener") {
    Permission urls;
    urls.identifier = std::string(kOpenerUrlsPermission);
    for (const std::string_view url : kOpenerDefaultUrls) urls.scope_allow.push_back({std::string(url)});
    // Must come before the next line, which moves the permission and its identifier away.
    defaults.permissions.push_back(urls.identifier);
    manifest.permissions.emplace(urls.identifier, std::move(urls));
  }
  manifest.default_set = std::move(defaults);
  return manifest;
}

}  // namespace

// is_permission_granted becomes "allow-is-permission-granted". Only the identifier changes: the
// permission still lists the command with its underscores, as the command key needs it.
std::string allow_permission(std::string_view command) {
  std::string identifier = "allow-" + std::string(command);
  std::ranges::replace(identifier, '_', '-');
  return identifier;
}

// Must follow the same replacement rule as allow_permission, so that both permissions of a command
// share one stem.
std::string deny_permission(std::string_view command) {
  std::string identifier = "deny-" + std::string(command);
  std::ranges::replace(identifier, '_', '-');
  return identifier;
}

// Gives the program no default set, so its commands are granted singly, as page_grants does.
Manifest program_manifest(std::span<const std::string_view> command_names) {
  Manifest manifest;
  for (const std::string_view command : command_names) add_command_pair(manifest, command);
  return manifest;
}

ManifestMap permission_manifests() {
  ManifestMap manifests;
  // emplace keeps an existing entry, so with equal names the program's manifest, added first,
  // would stay and the shell group would be lost without an error.
  manifests.emplace(std::string(kProgramManifest), program_manifest(program_command_names()));
  for (const ShellGroup& group : kShellGroups) manifests.emplace(std::string(group.manifest), shell_manifest(group));
  return manifests;
}

// ("http", "fetch") gives "plugin:http|fetch", while a program command such as open_external is
// its own key. The result must equal the key an IPC call carries byte for byte, since the lookup
// compares bytes.
std::string command_key(std::string_view manifest, std::string_view command) {
  if (manifest == kProgramManifest) return std::string(command);
  std::string key;
  // 8 is "plugin:" with 7 bytes plus one for the "|".
  key.reserve(8 + manifest.size() + command.size());
  key.append("plugin:").append(manifest).append("|").append(command);
  return key;
}

namespace {

// Both fields are views: the identifier points into the caller's reference text, which must live
// as long as they are used.
struct PermissionReference {
  std::string_view manifest;
  std::string_view identifier;
};

// "<manifest>:<identifier>" for the shell's manifests; a bare identifier is the program's.
PermissionReference split_reference(std::string_view reference) {
  // Splits at the first colon only: "http:default" gives "http" and "default", and any further
  // colon stays in the identifier.
  const std::size_t colon = reference.find(':');
  if (colon == std::string_view::npos) return {kProgramManifest, reference};
  return {reference.substr(0, colon), reference.substr(colon + 1)};
}

}  // namespace

// Returns null for an unknown manifest or permission. Sets are not searched, so "http:default"
// gives null here although resolve_permission accepts it. The pointer leads into the given map.
const Permission* find_permission(const ManifestMap& manifests, std::string_view reference) {
  const auto [manifest_name, identifier] = split_reference(reference);
  const auto manifest = manifests.find(manifest_name);
  if (manifest == manifests.end()) return nullptr;
  const auto permission = manifest->second.permissions.find(identifier);
  return permission == manifest->second.permissions.end() ? nullptr : &permission->second;
}

// Tries the manifest's default set, then its named sets, then a single permission. A set therefore
// hides a permission of the same name.
std::expected<std::vector<ResolvedPermission>, std::string> resolve_permission(const ManifestMap& manifests,
                                                                               std::string_view reference) {
  const auto [manifest_name, identifier] = split_reference(reference);
  const auto manifest = manifests.find(manifest_name);
  const auto unknown = [&] {
    return std::unexpected("a grant names the permission \"" + std::string(reference) +
                           "\", which no permission manifest holds");
  };
  if (manifest == manifests.end()) return unknown();
  const Manifest& found = manifest->second;
  const PermissionSet* set = nullptr;
  // In a manifest without a default set, "default" is looked up like any other name.
  if (identifier == "default" && found.default_set) {
    set = &*found.default_set;
  } else if (const auto named = found.permission_sets.find(identifier); named != found.permission_sets.end()) {
    set = &named->second;
  }
  std::vector<ResolvedPermission> resolved;
  if (set == nullptr) {
    const auto permission = found.permissions.find(identifier);
    if (permission == found.permissions.end()) return unknown();
    // The name comes from the map's key, not from the reference, so the result does not depend on
    // how long the caller's text lives.
    resolved.push_back({manifest->first, &permission->second});
    return resolved;
  }
  // Members keep the order of the set, so "http:default" yields fetch first and fetch_cancel_body
  // last.
  for (const std::string& member : set->permissions) {
    // Members are looked up among the permissions only, so a set cannot contain another set.
    const auto permission = found.permissions.find(member);
    if (permission == found.permissions.end()) {
      // One missing member fails the whole reference, and those already collected are dropped. The
      // text names both the set and the member, unlike the error for an unknown reference.
      return std::unexpected("the permission set \"" + std::string(reference) + "\" names \"" + member +
                             "\", which its manifest does not hold");
    }
    resolved.push_back({manifest->first, &permission->second});
  }
  return resolved;
}

}  // namespace zelto::webui
