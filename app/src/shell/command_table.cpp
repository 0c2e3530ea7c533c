/*
 * Holds the page's commands as one constant table and finds a row by binary search. Each row
 * points to a named argument list defined above it, and rows with the same arguments share a list.
 * Table and lists are compile-time constants with static storage, so the spans and pointers handed
 * out stay valid for the whole run and can be read from several threads without a lock.
 */
#include "app/src/shell/command_table.hpp"

#include <algorithm>
#include <array>

namespace zelto::shell {

namespace {
// A namespace of its own: the sources of this library share translation units, and the
// enumerators brought in here must not meet their names.
namespace command_table_entries {

using enum ArgKind;
using enum CommandMode;

// The element type and size are spelled out because `std::array` cannot deduce them from an empty
// list. The lists are named constants because a `CommandSpec` keeps just a span, which would
// dangle over a temporary.
constexpr std::array<ArgSpec, 0> kNoArgs{};
constexpr std::array kEnabledArg{ArgSpec{"enabled", boolean}};
constexpr std::array kModeArg{ArgSpec{"mode", text}};
constexpr std::array kActArg{ArgSpec{"act", object}};
constexpr std::array kIdArg{ArgSpec{"id", text}};
constexpr std::array kGrantArg{ArgSpec{"grant", optional_boolean}};
constexpr std::array kKeyArg{ArgSpec{"key", segments}};
constexpr std::array kPrefixArg{ArgSpec{"prefix", segments}};
// `value` is of kind `any`, so a JSON null can be stored but the key must be present; `expireInMs`
// may be left out.
constexpr std::array kKvSetArgs{ArgSpec{"key", segments}, ArgSpec{"value", any},
                                ArgSpec{"expireInMs", optional_milliseconds}};
constexpr std::array kUrlArg{ArgSpec{"url", text}};
constexpr std::array kFetchArgs{ArgSpec{"req", object}, ArgSpec{"onEvent", channel}};
constexpr std::array kCredentialArg{ArgSpec{"credential", optional_text}};
constexpr std::array kNameArg{ArgSpec{"name", text}};
// `credential` is `any` here, while the runtime commands take the same key as `optional_text`, so
// the two lists cannot be merged.
constexpr std::array kSecretSetArgs{ArgSpec{"name", text}, ArgSpec{"credential", any}, ArgSpec{"meta", object}};
constexpr std::array kRegisterArgs{ArgSpec{"kind", text}, ArgSpec{"lookbackDays", optional_u32},
                                   ArgSpec{"userName", optional_text}};
// With `optional_any`, a null `projects` counts as absent, unlike the `any` kind.
constexpr std::array kSyncArgs{ArgSpec{"id", text}, ArgSpec{"reason", text}, ArgSpec{"projects", optional_any}};
constexpr std::array kCodeArg{ArgSpec{"code", text}};
constexpr std::array kScreenArgs{ArgSpec{"screen", text}, ArgSpec{"shown", boolean}};

// A new command needs its row in byte order and a higher `kCommandCount`. Too many rows do not
// compile; with too few, the array is padded with empty names, which sort before the last real row
// and fail the check below.
constexpr std::array<CommandSpec, kCommandCount> kCommands{{
    {"account_data_exists", task, kNoArgs},
    {"account_ready", task, kNoArgs},
    {"agent_install_claude_desktop", task, kNoArgs},
    {"agent_install_codex", task, kNoArgs},
    {"agent_save_mcpb", task, kNoArgs},
    {"agent_set_enabled", task, kEnabledArg},
    {"agent_status", task, kNoArgs},
    {"app_log_tail", task, kNoArgs},
    {"auth_begin", sync, kModeArg},
    {"autostart_set", sync, kEnabledArg},
    {"autostart_status", sync, kNoArgs},
    {"channel_status", sync, kNoArgs},
    {"context_get", sync, kNoArgs},
    {"debug_flush_analytics", sync, kNoArgs},
    {"debug_force_panic", sync, kNoArgs},
    {"debug_force_segfault", sync, kNoArgs},
    {"debug_kill_webview", sync, kNoArgs},
    {"get_app_config", sync, kNoArgs},
    {"get_app_version", sync, kNoArgs},
    {"keyring_status", task, kNoArgs},
    {"kl_act", task, kActArg},
    {"kl_actions", task, kNoArgs},
    {"kl_artifact", task, kIdArg},
    {"kl_health", task, kNoArgs},
    {"kl_refine", task, kNoArgs},
    {"kl_run_agent", task, kGrantArg},
    {"kl_stats", task, kNoArgs},
    {"kl_view", task, kNoArgs},
    {"kv_delete", sync, kKeyArg},
    {"kv_get", sync, kKeyArg},
    {"kv_list", sync, kPrefixArg},
    {"kv_set", sync, kKvSetArgs},
    {"kv_take", sync, kKeyArg},
    {"open_external", sync, kUrlArg},
    {"platform_fetch", task, kFetchArgs},
    {"runtime_reconfigure", task, kCredentialArg},
    {"runtime_start", task, kCredentialArg},
    {"runtime_stop", task, kNoArgs},
    {"secret_delete", task, kNameArg},
    {"secret_set", task, kSecretSetArgs},
    {"secret_status", task, kNameArg},
    {"sources_cancel", task, kIdArg},
    {"sources_forget", task, kIdArg},
    {"sources_register", task, kRegisterArgs},
    {"sources_state", sync, kNoArgs},
    {"sources_sync", task, kSyncArgs},
    {"telemetry_error_shown", sync, kCodeArg},
    {"telemetry_screen", sync, kScreenArgs},
    {"telemetry_status", sync, kNoArgs},
    {"updater_install", sync, kNoArgs},
    {"updater_restart", sync, kNoArgs},
    {"updater_state", sync, kNoArgs},
    {"window_hide_to_tray", sync, kNoArgs},
    {"window_show_from_tray", sync, kNoArgs},
}};

// The lookup below halves the table, so it must stay sorted by byte order.
static_assert(std::ranges::is_sorted(kCommands, {}, &CommandSpec::name));

}  // namespace command_table_entries

using command_table_entries::kCommands;

}  // namespace

std::span<const CommandSpec> command_table() { return kCommands; }

const CommandSpec* find_command(std::string_view name) {
  // Finds the first row whose name is not less than `name`, in about six comparisons for 54 rows.
  // That row need not match: `kl_status` lands on `kl_view`.
  const auto found = std::ranges::lower_bound(kCommands, name, {}, &CommandSpec::name);
  // The end test must come first, because a name that sorts after the last row, such as `zzz`,
  // leaves no row to read.
  if (found == kCommands.end() || found->name != name) return nullptr;
  return &*found;
}

}  // namespace zelto::shell
