#pragma once
// The fallback tray icon when no status notifier watcher is on the bus: the
// libayatana-appindicator3 library, loaded at run time (never linked, so the program
// starts where it is missing). The library shows no tooltip, so the tooltip becomes the
// indicator's title; it takes pictures only as icon files, so the frames are written
// once as PNG files into a folder of ours under the user's runtime folder.

#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "app/src/tray/tray_backend.hpp"

namespace zelto::tray {

inline constexpr std::string_view kAppIndicatorLibrary = "libayatana-appindicator3.so.1";

/// The folder the frames are written to: "<runtime folder>/<id>-tray-<pid>" (the runtime
/// folder is XDG_RUNTIME_DIR, else the user's cache folder).
std::filesystem::path appindicator_frame_folder(std::string_view id);

/// The file of frame `index` in that folder: "<id>-frame-<index>.png".
std::string appindicator_frame_name(std::string_view id, std::size_t index);

/// Loads the library, writes the frames (mode 0600, folder 0700) and shows the icon with
/// its menu. Fails with "libayatana-appindicator3 did not load: <reason>", a missing
/// function, or a frame that was not written. Main thread, GTK started.
std::expected<std::shared_ptr<TrayBackend>, std::string> create_appindicator_tray(const TrayIconSpec& spec);

}  // namespace zelto::tray
