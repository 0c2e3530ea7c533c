#pragma once
// Registers the program with the two desktop agent clients, so that they start it with
// "--mcp-stdio" as their MCP server: the bundle `Zelto.mcpb` (a zip holding manifest.json
// and a small Node.js launcher) for Claude Desktop, and a local plugin marketplace
// (codex/zelto/plugin.json, codex/zelto/mcp.json, codex/marketplace.json) with its
// "codex://" link for Codex. The installers write no client's own configuration; the
// desktop's default handler hands the bundle or the link over.
//
// Every file is rewritten whole each time and nothing is rolled back: a file written
// before a failing step stays. Paths go into the files as text with each invalid UTF-8
// sequence replaced by U+FFFD, JSON-escaped everywhere except in the Codex link.
//
// Everything here blocks (file writes, the openers' child processes): run it on the
// blocking pool.

#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include <boost/json/array.hpp>
#include <boost/json/value.hpp>

#include "app/src/lib/env_text.hpp"
#include "kl/core/fsl/file_ops.hpp"

namespace zelto::agent {

inline constexpr std::string_view kAgentInstallLogTarget = "app_lib::agent::install";

inline constexpr std::string_view kBundleFileName = "Zelto.mcpb";
inline constexpr std::string_view kCodexLinkPrefix = "codex://plugins/zelto?marketplacePath=";
inline constexpr std::string_view kNoDownloadsFolderText = "this platform reports no Downloads folder";
inline constexpr std::string_view kPathNotUtf8Text = "path contains invalid UTF-8 characters";
inline constexpr std::string_view kOwnPathPrefix = "own path: ";

/// One row of the bundle manifest's tool list: a tool's name and its short description.
using ToolSummary = std::pair<std::string_view, std::string_view>;

/// The twelve tools in the order the bundle manifest lists them.
std::span<const ToolSummary> agent_tool_summaries();

/// One {"name", "description"} object per row, in row order.
boost::json::array manifest_tool_entries(std::span<const ToolSummary> tools);

/// The path as text, each invalid UTF-8 sequence one U+FFFD.
std::string path_text(const std::filesystem::path& path);

/// The bundle's manifest.json: two-space JSON, no final line feed.
std::string agent_bundle_manifest();
/// The bundle's server/index.js, starting `exe` with "--mcp-stdio" and piping stdin and
/// stdout through; each statement ends with ";\n".
std::string agent_bundle_script(const std::filesystem::path& exe);
/// The Codex plugin folder's plugin.json and mcp.json, and the marketplace.json beside it.
std::string codex_plugin_json();
std::string codex_mcp_json(const std::filesystem::path& exe);
std::string codex_marketplace_json();

/// The path agent clients must start: `APPIMAGE` when set to a non-empty text, else the
/// target of `self` (the running executable's link); "own path: <error>" when that
/// cannot be read.
std::expected<std::filesystem::path, std::string> own_executable_path(
    const lib::EnvReader& env, const std::filesystem::path& self = "/proc/self/exe");

/// The XDG user directory "DOWNLOAD" named in <config_home>/user-dirs.dirs, a leading
/// "$HOME" expanded with `home`. "this platform reports no Downloads folder" when the
/// file or its entry is missing or unusable; never a fallback to the home folder.
std::expected<std::filesystem::path, std::string> downloads_folder(const std::filesystem::path& config_home,
                                                                   const std::optional<std::string>& home);

/// Writes <folder>/Zelto.mcpb (folder and parents created) and answers its path, or the
/// system's (or the archive writer's) error text.
std::expected<std::filesystem::path, std::string> write_agent_bundle(const std::filesystem::path& folder,
                                                                     const std::filesystem::path& exe);
/// The same through `ops` (folder creation, the file's open, writes and close).
std::expected<std::filesystem::path, std::string> write_agent_bundle(const std::filesystem::path& folder,
                                                                     const std::filesystem::path& exe,
                                                                     ovik_kl::core::fsl::FileOps& ops);

struct CodexPluginInstall {
  /// <root>/codex/zelto
  std::filesystem::path plugin_folder;
  /// <root>/codex/marketplace.json
  std::filesystem::path marketplace_file;
  /// "codex://plugins/zelto?marketplacePath=" + the marketplace path as text, unencoded.
  std::string install_link;
};

/// Writes plugin.json, mcp.json (in <root>/codex/zelto) and then marketplace.json (in
/// <root>/codex); the first failure ends it and no later file is written. Other files in
/// those folders are left alone.
std::expected<CodexPluginInstall, std::string> install_codex_plugin(const std::filesystem::path& root,
                                                                    const std::filesystem::path& exe);
std::expected<CodexPluginInstall, std::string> install_codex_plugin(const std::filesystem::path& root,
                                                                    const std::filesystem::path& exe,
                                                                    ovik_kl::core::fsl::FileOps& ops);

/// Hands a file path or link to the desktop's default handler; true when one took it.
using DesktopOpener = std::function<bool(std::string_view target)>;

/// The standard openers in turn (`xdg-open`, `gio open`, `gnome-open`, `kde-open`),
/// each started with posix_spawnp and an argv array (never a shell) and waited for; the
/// first that exits 0 wins. When none does, logs "agent: open <target>: <error>" and
/// answers false.
bool open_with_desktop(std::string_view target);

/// What the three install commands read besides the files they write.
struct InstallContext {
  /// The application data folder, or the shell's error text when it cannot be named
  /// (then the commands that need it fail with that text, before anything else).
  std::expected<std::filesystem::path, std::string> data_dir =
      std::unexpected(std::string("the application data folder is not known"));
  /// The user's configuration home ($XDG_CONFIG_HOME, else $HOME/.config: the shell's
  /// rule), or the shell's error text; user-dirs.dirs is read from it.
  std::expected<std::filesystem::path, std::string> config_home =
      std::unexpected(std::string("the configuration home is not known"));
  /// APPIMAGE and HOME.
  lib::EnvReader env = lib::process_env();
  /// The running executable's link.
  std::filesystem::path self = "/proc/self/exe";
  DesktopOpener open = open_with_desktop;
};

/// The data folder, the program's path, the marketplace under the data folder, the link
/// opened; answers {"path": <marketplace file>, "opened": bool}.
std::expected<boost::json::value, std::string> agent_install_codex(const InstallContext& context);

/// The Downloads folder, the program's path, the bundle written there; answers the
/// bundle's path as a JSON string.
std::expected<boost::json::value, std::string> agent_save_mcpb(const InstallContext& context);

/// The data folder, the program's path, the bundle written into the data folder and
/// opened; answers {"path": <bundle>, "opened": bool}.
std::expected<boost::json::value, std::string> agent_install_claude_desktop(const InstallContext& context);

}  // namespace zelto::agent
