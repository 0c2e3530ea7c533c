#pragma once
// The desktop program's two application configuration texts, carried inside the tool:
// the installed app's (app/config/zelto.conf.json) and the development app's
// (app/config/zelto-dev.conf.json). The build generates their definitions from those
// files, so the tool and the desktop program always name the same app.

#include <string_view>

namespace zelto::cli {

/// The installed app's configuration, as UTF-8 JSON text.
std::string_view production_app_config();
/// The development app's configuration, as UTF-8 JSON text.
std::string_view development_app_config();

}  // namespace zelto::cli
