#pragma once
// The desktop program's two application configuration texts, compiled in: the installed
// app's (app/config/zelto.conf.json) and the development app's (app/config/zelto-dev.conf.json).
// The build generates their definitions from those files, so the desktop program's
// context and the command-line tool always read the same app, and nothing is read from
// disk at run time.

#include <string_view>

namespace zelto::lib {

/// The installed app's configuration, as UTF-8 JSON text.
std::string_view production_app_config();
/// The development app's configuration, as UTF-8 JSON text.
std::string_view development_app_config();

}  // namespace zelto::lib
