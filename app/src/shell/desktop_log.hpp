#pragma once
// The first setup step: the program's log, installed as the one sink of every log
// target. Records of level info and above go to standard output and to the rotating
// file "<product>.log" in the log folder (the data folder + "logs"); every record of
// any level passes the telemetry client's hook first.

#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace zelto::lib {
class LogHook;
}  // namespace zelto::lib

namespace zelto::shell {

/// The log target of the shell's own lines.
inline constexpr std::string_view kShellLogTarget = "app_lib";

/// The log folder inside the data folder.
std::filesystem::path log_folder(const std::filesystem::path& data_folder);

/// Installs the log once per process. With no data folder (`data_folder` none) or a log
/// file that does not open, the lines go to standard output only and a warning says why
/// the file is off: the setup reports its own failure about the folder right after. A
/// second installation in the same process fails with "the log is already installed".
std::expected<void, std::string> install_desktop_log(const std::optional<std::filesystem::path>& data_folder,
                                                     std::string_view product_name,
                                                     std::shared_ptr<lib::LogHook> hook);

/// Writes out what the installed log gathered; nothing before it was installed.
void flush_desktop_log();

}  // namespace zelto::shell
