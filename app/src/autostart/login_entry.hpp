#pragma once
// Start at login: the XDG autostart entry that starts the program hidden in the tray.
// Where it lives, its exact text and quoting, its write, removal and repair when the
// executable has moved, its read-back for the page, and the first-run default that
// turns start-at-login on once per data folder. Everything runs on the caller's thread;
// the entry is rewritten whole each time (truncated, then written) and no lock guards it.

#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/json/value.hpp>

#include "app/src/context/command_error.hpp"
#include "app/src/lib/env_text.hpp"
#include "app/src/world/context_state.hpp"

namespace zelto::autostart {

inline constexpr std::string_view kAutostartLogTarget = "app_lib::autostart";
inline constexpr std::string_view kAutostartLinuxLogTarget = "app_lib::autostart::linux";
inline constexpr std::string_view kNoConfigFolderText = "no config directory (HOME is not set)";
inline constexpr std::string_view kMarkerFileName = "autostart-defaulted";

/// What the entry's code reads of the running program and its desktop.
struct AutostartHost {
  /// The program's product name: the entry is "<product>.desktop" and names it.
  std::string product_name;
  /// XDG_CONFIG_HOME, HOME and APPIMAGE.
  lib::EnvReader env = lib::process_env();
  /// The home folder of the current user in the user database (getpwuid); none when it
  /// has none. Asked only when HOME is unset or empty.
  std::function<std::optional<std::string>()> user_database_home;
  /// The running executable's link.
  std::filesystem::path self = "/proc/self/exe";
  /// The application data folder, or why it cannot be resolved.
  std::function<std::expected<std::filesystem::path, std::string>()> data_folder;
  /// The context record; null when none is registered (then start on login is available).
  std::shared_ptr<const world::ContextState> context;
};

/// getpwuid_r's home folder of the current user; none when the user database has none.
std::optional<std::string> user_database_home();

/// <configuration folder>/autostart/<product>.desktop. The configuration folder is
/// XDG_CONFIG_HOME when it is an absolute path, else <home>/.config; the home is HOME
/// when set and not empty, else the user database's. "no config directory (HOME is not
/// set)" when there is none.
std::expected<std::filesystem::path, std::string> autostart_entry_path(const AutostartHost& host);

/// APPIMAGE when set and not empty, else the running executable; "cannot find the
/// executable: <error>".
std::expected<std::filesystem::path, std::string> autostart_exec_path(const AutostartHost& host);

/// The eight lines "[Desktop Entry]", "Type=Application", "Version=1.0", "Name=<product>",
/// "Comment=Starts <product> in the tray at login", "Exec=<quoted path> --hidden",
/// "StartupNotify=false", "Terminal=false", each ended by a line feed; the product name is
/// written as it is. "the executable path is not UTF-8: <path, lossy>" for such a path.
std::expected<std::string, std::string> desktop_entry_text(std::string_view product_name,
                                                           const std::filesystem::path& exec_path);

/// Writes the entry, creating its folder: "create <folder>: <error>", "write <path>:
/// <error>", or the path's or executable's failure.
std::expected<void, std::string> autostart_enable(const AutostartHost& host);

/// Removes the entry; an absent entry is success. "remove <path>: <error>" otherwise.
std::expected<void, std::string> autostart_disable(const AutostartHost& host);

/// Whether an entry (its text, none when it does not exist or does not read) must be
/// written again to start `exec_path`: never for no entry or one the person switched
/// off (Hidden exactly "true", X-GNOME-Autostart-enabled exactly "false"); else when its
/// Exec program (string escapes undone first, then the program taken, then "%%" made
/// "%") differs from the path, or the path is not UTF-8.
bool entry_needs_rewrite(std::optional<std::string_view> entry_text, const std::filesystem::path& exec_path);

/// Writes the entry again when it names another executable; logs what it did or why not.
void autostart_repair(const AutostartHost& host);

/// The setup step: once per data folder (the marker "autostart-defaulted" in it), turns
/// start-at-login on; the marker is written even when that failed. Then the repair,
/// whether or not the marker existed; neither when the data folder does not resolve.
void autostart_first_run_default(const AutostartHost& host);

/// {"supported", "enabled"}: supported when the context allows start on login; enabled
/// when supported and the entry reads and is not switched off by the person.
boost::json::value autostart_status_body(const AutostartHost& host);

/// The command `autostart_set`: the context's refusal of start on login, else the
/// enable's or disable's failure text; null on success.
std::expected<boost::json::value, context::CommandError> autostart_set(const AutostartHost& host, bool enabled);

}  // namespace zelto::autostart
