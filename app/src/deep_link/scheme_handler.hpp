#pragma once
// How an AppImage tells the desktop that it opens the program's URL schemes: a desktop
// entry of its own under the user's applications folder ($XDG_DATA_HOME/applications,
// else ~/.local/share/applications) whose Exec line starts this very image with the URL,
// then `xdg-mime default` makes that entry the handler of each "x-scheme-handler/<scheme>".
// Written at every start, so a moved or renamed image is picked up.

#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "app/src/deep_link/deep_link.hpp"
#include "app/src/lib/env_text.hpp"
#include "app/src/webshell/app.hpp"

namespace zelto::deep_link {

/// Runs a program found on PATH (argv[0] its name) with the arguments after it and waits
/// for it: success when it ends with code 0, else the failure text.
using ProgramRunner = std::function<std::expected<void, std::string>(const std::vector<std::string>& argv)>;

/// The real runner: the program is searched on PATH and started with posix_spawn (never a
/// shell); its standard error is part of a failure text.
ProgramRunner path_program_runner();

struct SchemeHandler {
  /// The application identifier; the entry is "<identifier>-handler.desktop".
  std::string identifier;
  /// The program's name on the desktop.
  std::string product_name;
  /// The image the desktop starts for a link (the APPIMAGE path).
  std::string image_path;
  /// The user's data home.
  std::filesystem::path data_home;
};

/// "<identifier>-handler.desktop".
std::string scheme_handler_file_name(std::string_view identifier);

/// The entry's text: "[Desktop Entry]", "Type=Application", "Name=<product>", "Exec=<the
/// quoted image path> %u", "Terminal=false", "NoDisplay=true" and "MimeType=" with
/// "x-scheme-handler/<scheme>;" for each scheme, each line ended by a line feed.
std::string scheme_handler_entry_text(const SchemeHandler& handler, const std::vector<std::string>& schemes);

/// Writes the entry (replacing an older one whole, mode 0644) into <data home>/applications,
/// then runs `xdg-mime default <entry> x-scheme-handler/<scheme>` once per scheme. The first
/// failure is the result: "no URL scheme is configured", "create <folder>: <error>",
/// "write <path>: <error>" or the runner's text.
std::expected<void, std::string> register_scheme_handler(const SchemeHandler& handler,
                                                         const std::vector<std::string>& schemes,
                                                         const ProgramRunner& run);

/// The registrar of `app`'s image: its identifier and product name, APPIMAGE and the
/// data home read from `env` when it runs, the real program runner.
SchemeRegistrar app_scheme_registrar(const webshell::App& app, lib::EnvReader env);

}  // namespace zelto::deep_link
