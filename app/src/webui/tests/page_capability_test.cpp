// The permission manifests and the page capability resolved from the two grants: which
// key passes for which window label and origin, with which scope, and the refusal text.

#include "app/src/webui/page_capability.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <iterator>
#include <map>
#include <ranges>

#include "app/src/net/credential_rules.hpp"
#include "app/src/webui/app_context.hpp"
#include "app/src/webui/page_scripts.hpp"
#include "app/src/webui/permissions.hpp"

namespace zelto::webui {
namespace {

const PageCapability& resolved_capability() {
  static const PageCapability capability = [] {
    auto built = build_page_capability(permission_manifests(), page_grants());
    EXPECT_TRUE(built.has_value()) << built.error();
    return built ? std::move(*built) : PageCapability{};
  }();
  return capability;
}

std::vector<std::string> keys_admitted(const PageCapability& capability, std::string_view window) {
  std::vector<std::string> keys;
  for (const auto& [key, entries] : capability.allowed) {
    if (check_page_command(capability, key, window, window, true)) keys.push_back(key);
  }
  return keys;
}

TEST(ProgramPermissions, EachCommandHasItsAllowAndDenyPermissionByTheNamingRule) {
  const ManifestMap manifests = permission_manifests();
  const Manifest& program = manifests.at(std::string(kProgramManifest));
  EXPECT_EQ(program.default_set, std::nullopt);
  EXPECT_TRUE(program.permission_sets.empty());
  EXPECT_EQ(program.global_scope_schema, std::nullopt);
  ASSERT_EQ(program.permissions.size(), 108u);

  std::vector<std::string> expected_identifiers;
  for (const std::string_view command : program_command_names()) {
    std::string k(command);
    std::ranges::replace(k, '_', '-');
    expected_identifiers.push_back("allow-" + k);
    expected_identifiers.push_back("deny-" + k);
  }
  std::ranges::sort(expected_identifiers);
  std::vector<std::string> identifiers;
  for (const auto& [key, permission] : program.permissions) {
    identifiers.push_back(key);
    EXPECT_EQ(permission.identifier, key);
    EXPECT_EQ(permission.version, std::nullopt);
    EXPECT_EQ(permission.description, std::nullopt);
    EXPECT_TRUE(permission.scope_allow.empty() && permission.scope_deny.empty()) << key;
    EXPECT_EQ(permission.platforms, std::nullopt);
    EXPECT_EQ(permission.commands_allow.size() + permission.commands_deny.size(), 1u) << key;
  }
  EXPECT_EQ(identifiers, expected_identifiers);

  struct Row {
    std::string_view command, allow, deny;
  };
  const Row rows[] = {
      {"account_data_exists", "allow-account-data-exists", "deny-account-data-exists"},
      {"agent_install_claude_desktop", "allow-agent-install-claude-desktop", "deny-agent-install-claude-desktop"},
      {"kl_act", "allow-kl-act", "deny-kl-act"},
      {"kl_actions", "allow-kl-actions", "deny-kl-actions"},
      {"runtime_reconfigure", "allow-runtime-reconfigure", "deny-runtime-reconfigure"},
      {"telemetry_error_shown", "allow-telemetry-error-shown", "deny-telemetry-error-shown"},
      {"window_show_from_tray", "allow-window-show-from-tray", "deny-window-show-from-tray"},
  };
  for (const Row& row : rows) {
    const Permission* allow = find_permission(manifests, row.allow);
    const Permission* deny = find_permission(manifests, row.deny);
    ASSERT_NE(allow, nullptr) << row.allow;
    ASSERT_NE(deny, nullptr) << row.deny;
    EXPECT_EQ(allow->commands_allow, std::vector<std::string>{std::string(row.command)});
    EXPECT_TRUE(allow->commands_deny.empty());
    EXPECT_TRUE(deny->commands_allow.empty());
    EXPECT_EQ(deny->commands_deny, std::vector<std::string>{std::string(row.command)});
  }
  // Identifiers compare whole: the rule's hyphens, no prefix, no case folding.
  for (const std::string_view stray : {"allow_kl_act", "allow-kl_act", "Allow-kl-act", "allow-kl-ac", "allow-"}) {
    EXPECT_EQ(find_permission(manifests, stray), nullptr) << stray;
  }

  // The manifest follows from the names alone, whatever their order.
  std::vector<std::string_view> reversed(program_command_names().begin(), program_command_names().end());
  std::ranges::reverse(reversed);
  const Manifest from_reversed = program_manifest(reversed);
  EXPECT_TRUE(std::ranges::equal(from_reversed.permissions | std::views::keys, program.permissions | std::views::keys));
}

TEST(PageCapability, TheMainWindowGetsEveryKeyAndTheSimulatedOneAllButHttpAndOpenExternal) {
  const PageCapability& capability = resolved_capability();
  EXPECT_EQ(capability.allowed.size(), 154u);
  EXPECT_TRUE(capability.denied.empty());
  EXPECT_TRUE(capability.global_scopes.empty());
  EXPECT_TRUE(capability.program_commands_checked);

  const std::vector<std::string> main = keys_admitted(capability, "main");
  const std::vector<std::string> simulated = keys_admitted(capability, "main-sim");
  EXPECT_EQ(main.size(), 154u);
  EXPECT_EQ(simulated.size(), 148u);
  std::vector<std::string> main_only;
  std::ranges::set_difference(main, simulated, std::back_inserter(main_only));
  EXPECT_EQ(main_only, (std::vector<std::string>{"open_external", std::string(kHttpFetch),
                                                 std::string(kHttpFetchCancel), std::string(kHttpFetchCancelBody),
                                                 std::string(kHttpFetchReadBody), std::string(kHttpFetchSend)}));

  // The shell's keys by group: 100 in all.
  std::map<std::string, int> per_group;
  int program_keys = 0;
  for (const auto& [key, entries] : capability.allowed) {
    if (!key.starts_with("plugin:")) {
      ++program_keys;
      continue;
    }
    ++per_group[key.substr(7, key.find('|') - 7)];
  }
  EXPECT_EQ(program_keys, 54);
  EXPECT_EQ(per_group, (std::map<std::string, int>{{"app", 8},
                                                   {"event", 4},
                                                   {"http", 5},
                                                   {"image", 5},
                                                   {"menu", 22},
                                                   {"notification", 1},
                                                   {"path", 8},
                                                   {"resources", 1},
                                                   {"error-report", 1},
                                                   {"tray", 12},
                                                   {"webview", 4},
                                                   {"window", 29}}));

  // Entries stand in grant order, one per grant; only the HTTP commands carry a scope.
  const CommandGrant main_entry{{"main"}, {}, true, std::nullopt};
  const CommandGrant simulated_entry{{"main-sim"}, {}, true, std::nullopt};
  EXPECT_EQ(capability.allowed.at("kl_view"), (std::vector<CommandGrant>{main_entry, simulated_entry}));
  EXPECT_EQ(capability.allowed.at("open_external"), std::vector<CommandGrant>{main_entry});
  EXPECT_EQ(capability.allowed.at(std::string(kAppVersion)),
            (std::vector<CommandGrant>{main_entry, simulated_entry}));
  const std::string_view http_keys[] = {kHttpFetch, kHttpFetchCancel, kHttpFetchSend, kHttpFetchReadBody,
                                        kHttpFetchCancelBody};
  for (std::uint32_t number = 1; const std::string_view key : http_keys) {
    const CommandGrant scoped{{"main"}, {}, true, number};
    EXPECT_EQ(capability.allowed.at(std::string(key)), std::vector<CommandGrant>{scoped}) << key;
    ++number;
  }
  for (const auto& [key, entries] : capability.allowed) {
    if (!key.starts_with("plugin:http|")) {
      EXPECT_TRUE(std::ranges::none_of(entries, [](const CommandGrant& entry) { return entry.scope.has_value(); }))
          << key;
    }
  }
}

TEST(PageCapability, ACallPassesOnlyForAGrantedKeyLabelAndTheAppOrigin) {
  const PageCapability& capability = resolved_capability();
  struct Case {
    std::string_view key;
    std::string_view window;
    bool local;
    bool passes;
  };
  const Case cases[] = {
      {"kl_view", "main", true, true},
      {"kl_view", "main-sim", true, true},
      {"kl_act", "main", true, true},
      {"kl_actions", "main-sim", true, true},
      {"debug_flush_analytics", "main", true, true},
      {"debug_force_panic", "main-sim", true, true},
      {"debug_force_segfault", "main", true, true},
      {"debug_kill_webview", "main-sim", true, true},
      {"window_show_from_tray", "main-sim", true, true},
      {"open_external", "main", true, true},
      {"open_external", "main-sim", true, false},
      {"KL_VIEW", "main", true, false},
      {"kl_ac", "main", true, false},
      {"kl_act ", "main", true, false},
      {"get_app_version", "Main", true, false},
      {"get_app_version", "main-sim2", true, false},
      {"get_app_version", "", true, false},
      {"get_app_version", "main", false, false},
      {"get_app_version", "main-sim", false, false},
      {kAppVersion, "main", true, true},
      {"plugin:deep-link|get_current", "main", true, false},
      {"plugin:opener|open_url", "main", true, false},
      {"plugin:log|log", "main", true, false},
      {"plugin:updater|check", "main", true, false},
      {kNotificationPermissionQuery, "main", true, true},
      {kNotificationPermissionQuery, "main-sim", true, true},
      {kNotificationNotify, "main", true, false},
      {kErrorReportEnvelope, "main-sim", true, true},
      {"plugin:error-report|breadcrumb", "main", true, false},
      {"plugin:window|start_dragging", "main-sim", true, true},
      {"plugin:window|close", "main", true, false},
      {kHttpFetch, "main", true, true},
      {kHttpFetch, "main-sim", true, false},
      {kHttpFetchReadBody, "main-sim", true, false},
  };
  for (const Case& one : cases) {
    const auto checked = check_page_command(capability, one.key, one.window, "", one.local);
    if (one.passes) {
      EXPECT_TRUE(checked.has_value()) << one.key << " in " << one.window;
      if (checked) {
        EXPECT_EQ(checked->size(), 1u) << one.key;
      }
    } else {
      ASSERT_FALSE(checked.has_value()) << one.key << " in \"" << one.window << "\"";
      EXPECT_EQ(checked.error(), "Command " + std::string(one.key) + " not allowed by ACL");
    }
  }
  // A page that navigated off the program's origin is not local.
  EXPECT_FALSE(check_page_command(capability, "get_app_version", "main", "main",
                                  is_app_origin("https://example.test/index.html")));
}

TEST(PageCapability, TheHttpCommandsScopeIsLoopbackHttpAndTheSignInHost) {
  const PageCapability& capability = resolved_capability();
  CommandScope expected{{{"http://127.0.0.1:*/*"}, {"http://localhost:*/*"}, {R"(http://\[\:\:1\]:*/*)"}}, {}};
  // The sign-in host only where the build names one: a build that names none reaches no
  // host beyond this computer.
  if (!net::kProductionCloudHost.empty()) {
    expected.allow.push_back({"https://" + std::string(net::kProductionCloudHost) + "/*"});
  }
  EXPECT_EQ(page_http_scope(), expected);
  ASSERT_EQ(capability.command_scopes.size(), 5u);
  std::uint32_t number = 1;
  for (const auto& [key, scope] : capability.command_scopes) {
    EXPECT_EQ(key, number++);
    EXPECT_EQ(scope, expected);
  }
  auto fetch = check_page_command(capability, kHttpFetch, "main", "main", true);
  ASSERT_TRUE(fetch.has_value());
  EXPECT_EQ(scope_of(capability, *fetch), expected);
  auto view = check_page_command(capability, "kl_view", "main", "main", true);
  ASSERT_TRUE(view.has_value());
  EXPECT_EQ(scope_of(capability, *view), CommandScope{});
}

TEST(PageCapability, AGrantNamingNoPermissionIsABuildFault) {
  const ManifestMap manifests = permission_manifests();
  for (const std::string_view reference : {"allow_kl_act", "window:allow_start_dragging", "nowhere:default"}) {
    const PageGrant grant{"main", "main", {{std::string(reference), std::nullopt}}};
    auto built = build_page_capability(manifests, std::span(&grant, 1));
    ASSERT_FALSE(built.has_value()) << reference;
    EXPECT_EQ(built.error(),
              "a grant names the permission \"" + std::string(reference) + "\", which no permission manifest holds");
  }
}

TEST(PageCapability, OnlyTheProgramsOwnOriginIsLocal) {
  struct Case {
    std::string_view url;
    bool local;
  };
  const Case cases[] = {
      {"zelto-app://localhost/index.html", true},
      {"zelto-app://localhost/", true},
      {"zelto-app://localhost", true},
      {"zelto-app://localhost/setup/projects?x=1#y", true},
      {"zelto-app://localhost.evil.test/", false},
      {"zelto-app://evil@localhost/", false},
      {"zelto-app://localhost:8080/", false},
      {"zelto-apps://localhost/", false},
      {"https://localhost/index.html", false},
      {"http://ipc.localhost/", false},
      {"", false},
  };
  for (const Case& one : cases) EXPECT_EQ(is_app_origin(one.url), one.local) << one.url;
  EXPECT_TRUE(std::string_view("zelto-app://localhost/index.html").starts_with(kAppOrigin));
  EXPECT_EQ(kAppOrigin, std::string(kAppScheme) + "://localhost");
}

TEST(PageCapability, TheContextCarriesTheResolvedCapabilityAndTheSevenPageScripts) {
  const EmbeddedAssetSet no_assets;
  auto context = generate_context(no_assets, RawIcon{});
  ASSERT_TRUE(context.has_value()) << context.error();
  EXPECT_EQ(context->capability.allowed, resolved_capability().allowed);
  EXPECT_EQ(context->capability.command_scopes, resolved_capability().command_scopes);
  EXPECT_EQ(context->manifests.size(), 17u);
  EXPECT_TRUE(context->manifests.contains(std::string(kProgramManifest)));
  ASSERT_EQ(context->capability.global_page_scripts.size(), 7u);
  for (std::size_t i = 0; i < 7; ++i) {
    EXPECT_EQ(context->capability.global_page_scripts[i], global_page_scripts()[i]) << i;
  }
}

}  // namespace
}  // namespace zelto::webui
