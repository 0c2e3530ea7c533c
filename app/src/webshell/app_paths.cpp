/*
 * Derives each folder afresh from an environment lookup passed in by the caller, so nothing is
 * shared between calls. The data and configuration folders take the same two steps: find an
 * absolute home, then append the identifier, with an error from the first step passed through
 * unchanged. The resource folder and the restart path test APPIMAGE first and fall back to the
 * executable.
 */
#include "app/src/webshell/app_paths.hpp"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <system_error>

namespace zelto::webshell {

namespace fs = std::filesystem;

namespace {

// Unset, empty and relative values all come back as none, so callers need one test before their
// fallback.
std::optional<fs::path> absolute_folder(const EnvLookup& env, std::string_view name) {
  const std::optional<std::string> value = env(name);
  if (!value || value->empty()) return std::nullopt;
  fs::path path(*value);
  // The base directory rules ignore a relative value, as if it were not set.
  if (!path.is_absolute()) return std::nullopt;
  return path;
}

// The suffix applies to HOME only: with XDG_DATA_HOME="data" and HOME="/home/u" the first is
// skipped as relative and the result is /home/u/.local/share.
std::expected<fs::path, std::string> xdg_home(const EnvLookup& env, std::string_view variable,
                                              std::string_view home_suffix, std::string_view what) {
  if (auto folder = absolute_folder(env, variable)) return *folder;
  if (auto home = absolute_folder(env, "HOME")) return *home / fs::path(home_suffix);
  return std::unexpected(std::string("no ") + std::string(what) + " home: neither " + std::string(variable) +
                         " nor HOME names an absolute folder");
}

// `identifier` must be relative, because path's operator/ lets an absolute right-hand side replace
// the home.
std::expected<fs::path, std::string> joined(std::expected<fs::path, std::string> home, std::string_view identifier) {
  if (!home) return home;
  if (identifier.empty()) return std::unexpected(std::string("the application identifier is empty"));
  return *home / fs::path(identifier);
}

}  // namespace

EnvLookup process_env() {
  return [](std::string_view name) -> std::optional<std::string> {
    // getenv needs a terminated string, which a string_view does not promise, hence the copy.
    const char* value = std::getenv(std::string(name).c_str());
    if (value == nullptr) return std::nullopt;
    return std::string(value);
  };
}

std::expected<fs::path, std::string> user_data_home(const EnvLookup& env) {
  return xdg_home(env, "XDG_DATA_HOME", ".local/share", "data");
}

std::expected<fs::path, std::string> user_config_home(const EnvLookup& env) {
  return xdg_home(env, "XDG_CONFIG_HOME", ".config", "configuration");
}

std::expected<fs::path, std::string> app_data_dir(const EnvLookup& env, std::string_view identifier) {
  return joined(user_data_home(env), identifier);
}

std::expected<fs::path, std::string> app_config_dir(const EnvLookup& env, std::string_view identifier) {
  return joined(user_config_home(env), identifier);
}

std::expected<fs::path, std::string> default_resource_dir(const EnvLookup& env, const fs::path& executable,
                                                         std::string_view product_name) {
  const std::optional<std::string> appimage = env("APPIMAGE");
  if (appimage && !appimage->empty()) {
    // Without an absolute APPDIR the executable's location decides, as outside an image.
    if (auto appdir = absolute_folder(env, "APPDIR")) return *appdir / "usr" / "lib" / fs::path(product_name);
  }
  const fs::path folder = executable.parent_path();
  if (folder.empty()) return std::unexpected("the executable's folder is unknown: " + executable.string());
  // For /usr/bin/zelto and product "Zelto" this tries /usr/lib/Zelto, then settles for /usr/bin.
  if (folder.filename() == "bin") {
    const fs::path installed = folder.parent_path() / "lib" / fs::path(product_name);
    std::error_code error;
    // With the error_code overload a failed lookup counts as "not there" instead of throwing.
    if (fs::is_directory(installed, error)) return installed;
  }
  return folder;
}

std::expected<fs::path, std::string> current_executable() {
  std::error_code error;
  fs::path path = fs::read_symlink("/proc/self/exe", error);
  if (error) return std::unexpected("the executable's path is unknown: " + error.message());
  return path;
}

fs::path restart_program(const EnvLookup& env) {
  const std::optional<std::string> appimage = env("APPIMAGE");
  if (appimage && !appimage->empty()) return fs::path(*appimage);
  // Returned as the link itself, so it is resolved only when the path is used.
  return fs::path("/proc/self/exe");
}

}  // namespace zelto::webshell
