#pragma once
// The program's folders on this desktop: the user's data and configuration homes (the
// XDG base directories) joined with the application identifier, and the folder of the
// resources shipped beside the executable.

#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace zelto::webshell {

/// Reads one environment variable; none when it is unset.
using EnvLookup = std::function<std::optional<std::string>(std::string_view name)>;

/// The process environment (std::getenv).
EnvLookup process_env();

/// $XDG_DATA_HOME when it names an absolute folder, else $HOME/.local/share when HOME is
/// absolute; otherwise the error "no data home: neither XDG_DATA_HOME nor HOME names an
/// absolute folder". The environment is read at each call; nothing is cached.
std::expected<std::filesystem::path, std::string> user_data_home(const EnvLookup& env);
/// The same rule over $XDG_CONFIG_HOME and $HOME/.config ("no configuration home: ...").
std::expected<std::filesystem::path, std::string> user_config_home(const EnvLookup& env);

/// The data home + `identifier` (an empty identifier is an error).
std::expected<std::filesystem::path, std::string> app_data_dir(const EnvLookup& env, std::string_view identifier);
/// The configuration home + `identifier`.
std::expected<std::filesystem::path, std::string> app_config_dir(const EnvLookup& env, std::string_view identifier);

/// Where the resources shipped with the program lie, found from the executable's path
/// `executable` when the program names none: inside an AppImage ($APPIMAGE and $APPDIR
/// set) $APPDIR/usr/lib/<product>; for an executable in a folder named "bin",
/// <that folder>/../lib/<product> when it exists; else the executable's own folder.
std::expected<std::filesystem::path, std::string> default_resource_dir(const EnvLookup& env,
                                                                      const std::filesystem::path& executable,
                                                                      std::string_view product_name);

/// The path of the running executable (/proc/self/exe).
std::expected<std::filesystem::path, std::string> current_executable();

/// The program a restart executes: $APPIMAGE when set and not empty (an AppImage must be
/// started again through its image, not the mounted copy), else /proc/self/exe.
std::filesystem::path restart_program(const EnvLookup& env);

}  // namespace zelto::webshell
