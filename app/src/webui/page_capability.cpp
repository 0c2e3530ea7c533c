/*
 * Decides which commands a page may invoke and under which URL scope. page_grants lists the
 * permissions of the two windows, and build_page_capability resolves them into tables keyed by
 * command. For a call, check_page_command picks the entries that fit the window, webview and
 * origin, and scope_of joins the scopes those entries name. The entries are handed out as pointers
 * into the capability, so it must outlive them and stay unchanged.
 */
#include "app/src/webui/page_capability.hpp"

#include <algorithm>
#include <array>
#include <utility>

#include "app/src/net/credential_rules.hpp"
#include "connectors/runner/platform/url.hpp"

namespace zelto::webui {
namespace {

// The shell groups of both grants, by default set or by one permission each.
constexpr std::array<std::string_view, 12> kSharedShellPermissions{
    "app:default",        "event:default",  "image:default",   "menu:default",
    "path:default",       "resources:default", "tray:default", "webview:default",
    "window:default",     "window:allow-start-dragging",
    "notification:allow-is-permission-granted", "error-report:allow-envelope"};

// Commands the simulated context's page may not run: opening a link in the user's browser.
constexpr std::string_view kNotSimulated = "open_external";

// Shell-style wildcard match: "*" any run of bytes, "?" any one byte, else bytes compare.
bool label_matches(std::string_view pattern, std::string_view label) {
  // star remembers the last "*" and resume the label position it was tried from. "main-*" against
  // "main-sim" matches five bytes, sets star to 5, then lets the star take "sim" byte by byte.
  // "main" against "main-sim" runs out of pattern with no star to go back to and fails.
  std::size_t p = 0;
  std::size_t l = 0;
  std::size_t star = std::string_view::npos;
  std::size_t resume = 0;
  while (l < label.size()) {
    if (p < pattern.size() && (pattern[p] == '?' || pattern[p] == label[l])) {
      ++p;
      ++l;
    } else if (p < pattern.size() && pattern[p] == '*') {
      // The star first stands for no bytes at all.
      star = p++;
      resume = l;
    } else if (star != std::string_view::npos) {
      // Goes back to the last star and lets it take one byte more.
      p = star + 1;
      l = ++resume;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  // The label is used up; a pattern with anything but stars left over does not match.
  return p == pattern.size();
}

bool any_label_matches(const std::vector<std::string>& patterns, std::string_view label) {
  return std::ranges::any_of(patterns, [&](const std::string& pattern) { return label_matches(pattern, label); });
}

// The table holds no remote entries (it keeps no list of remote URLs), so a page of
// another origin is admitted by nothing.
bool entry_admits(const CommandGrant& entry, std::string_view window_label, std::string_view webview_label,
                  bool page_is_local) {
  if (!page_is_local || !entry.local_origin) return false;
  if (!any_label_matches(entry.windows, window_label)) return false;
  return entry.webviews.empty() || any_label_matches(entry.webviews, webview_label);
}

// Keeps the order of first appearance. The search is linear.
void append_scope_once(std::vector<ScopeObject>& into, const std::vector<ScopeObject>& from) {
  for (const ScopeObject& object : from) {
    if (std::ranges::find(into, object) == into.end()) into.push_back(object);
  }
}

}  // namespace

CommandScope page_http_scope() {
  CommandScope scope;
  // Each doubled backslash is one in the pattern, so the last entry reads \[\:\:1\], the IPv6
  // loopback address.
  scope.allow = {{"http://127.0.0.1:*/*"}, {"http://localhost:*/*"}, {"http://\\[\\:\\:1\\]:*/*"}};
  // The production cloud, only when the build names one.
  if (!net::kProductionCloudHost.empty()) scope.allow.push_back({"https://" + std::string(net::kProductionCloudHost) + "/*"});
  return scope;
}

// The main grant comes first, which fixes the order of entries under a shared key and the
// numbering of scopes.
std::vector<PageGrant> page_grants() {
  const auto permissions_of = [](bool simulated) {
    std::vector<GrantedPermission> permissions;
    for (const std::string_view reference : kSharedShellPermissions) {
      permissions.push_back({std::string(reference), {}});
    }
    // The one permission here that brings a scope. Its five commands each get a scope number when
    // the grants are resolved.
    if (!simulated) permissions.push_back({"http:default", page_http_scope()});
    for (const std::string_view command : program_command_names()) {
      if (simulated && command == kNotSimulated) continue;
      permissions.push_back({allow_permission(command), {}});
    }
    return permissions;
  };
  std::vector<PageGrant> grants;
  grants.push_back({"main", std::string(kMainWindowLabel), permissions_of(false)});
  grants.push_back({"simulated", std::string(kSimulatedWindowLabel), permissions_of(true)});
  return grants;
}

// One reference that cannot be resolved fails the whole build, so no partly filled table is
// returned.
std::expected<PageCapability, std::string> build_page_capability(const ManifestMap& manifests,
                                                                 std::span<const PageGrant> grants) {
  PageCapability capability;
  std::uint32_t next_scope = 1;
  for (const PageGrant& grant : grants) {
    for (const GrantedPermission& granted : grant.permissions) {
      auto resolved = resolve_permission(manifests, granted.reference);
      if (!resolved) return std::unexpected(std::move(resolved.error()));
      for (const auto& [manifest, permission] : *resolved) {
        const bool scoped =
            granted.scope || !permission->scope_allow.empty() || !permission->scope_deny.empty();
        const auto add = [&](auto& table, const std::string& command) {
          // One window pattern, no webview patterns, local origin only, and no scope until one is
          // numbered below.
          CommandGrant entry{{grant.window}, {}, true, std::nullopt};
          if (scoped) {
            // Starts from the grant's scope and adds the permission's own entries, so the
            // permission can widen the allow list but replaces nothing.
            CommandScope scope = granted.scope.value_or(CommandScope{});
            append_scope_once(scope.allow, permission->scope_allow);
            append_scope_once(scope.deny, permission->scope_deny);
            // Every scoped command gets its own number and its own copy: with the grants above,
            // fetch has 1, fetch_cancel 2 and fetch_send 3.
            entry.scope = next_scope;
            capability.command_scopes.emplace(next_scope++, std::move(scope));
          }
          auto& entries = table[command_key(manifest, command)];
          // A command reached twice in one grant (its set and itself) is one entry.
          if (!scoped && std::ranges::find(entries, entry) != entries.end()) return;
          entries.push_back(std::move(entry));
        };
        for (const std::string& command : permission->commands_allow) add(capability.allowed, command);
        for (const std::string& command : permission->commands_deny) add(capability.denied, command);
      }
    }
  }
  // Copied once in key order, so the nodes the check walks on every IPC call lie close
  // together instead of wherever the resolution happened to allocate them.
  capability.allowed = decltype(capability.allowed)(capability.allowed.begin(), capability.allowed.end());
  return capability;
}

// An entry must pass the window, webview and origin tests together. The result is never an empty
// list: no match is an error.
std::expected<std::vector<const CommandGrant*>, std::string> check_page_command(
    const PageCapability& capability, std::string_view key, std::string_view window_label,
    std::string_view webview_label, bool page_is_local) {
  std::vector<const CommandGrant*> kept;
  if (const auto found = capability.allowed.find(key); found != capability.allowed.end()) {
    for (const CommandGrant& entry : found->second) {
      if (entry_admits(entry, window_label, webview_label, page_is_local)) kept.push_back(&entry);
    }
  }
  // The denials matter only once something was allowed. A single denial that fits the page removes
  // every allowed entry.
  if (!kept.empty() && !capability.denied.empty()) {
    if (const auto denied = capability.denied.find(key); denied != capability.denied.end()) {
      if (std::ranges::any_of(denied->second, [&](const CommandGrant& entry) {
            return entry_admits(entry, window_label, webview_label, page_is_local);
          })) {
        kept.clear();
      }
    }
  }
  if (kept.empty()) {
    std::string refusal;
    // 27 is the fixed text: 8 bytes for "Command " and 19 for " not allowed by ACL".
    refusal.reserve(key.size() + 27);
    refusal.append("Command ").append(key).append(" not allowed by ACL");
    return std::unexpected(std::move(refusal));
  }
  return kept;
}

// Null entries, entries without a scope and numbers not in the table are skipped, so the result
// may be empty.
CommandScope scope_of(const PageCapability& capability, const std::vector<const CommandGrant*>& grants) {
  CommandScope scope;
  for (const CommandGrant* grant : grants) {
    if (grant == nullptr || !grant->scope) continue;
    const auto found = capability.command_scopes.find(*grant->scope);
    if (found == capability.command_scopes.end()) continue;
    append_scope_once(scope.allow, found->second.allow);
    append_scope_once(scope.deny, found->second.deny);
  }
  return scope;
}

bool is_app_origin(std::string_view page_url) {
  const auto url = runner::parse_url(page_url);
  return url && url->scheme == kAppScheme && url->host == "localhost" && !url->port && url->username.empty() &&
         url->password.empty();
}

}  // namespace zelto::webui
