#pragma once
// The fallback tray icon where the session bus does not take our own item: the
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

/// Removes this process's frame folder with everything in it. The icon's destructor does
/// it; an end that runs no destructor (a terminating signal) calls it itself. Silent.
void remove_appindicator_frame_folder(std::string_view id);

/// Removes the frame folders that ended processes left in `runtime_folder` (a process
/// killed outright runs nothing on its way out): each folder "<id>-tray-<pid>" whose
/// pid no process has (`kill(pid, 0)` answers ESRCH), with everything in it. A running
/// process's folder stays, and so does every name not of that form (another id, a pid
/// that is not a plain positive decimal, a file, a link). Silent.
void remove_dead_appindicator_frame_folders(const std::filesystem::path& runtime_folder, std::string_view id);

/// The runtime folder the frame folders are made in (XDG_RUNTIME_DIR, else the user's
/// cache folder).
std::filesystem::path appindicator_runtime_folder();

/// The file of frame `index` in that folder: "<id>-frame-<index>.png".
std::string appindicator_frame_name(std::string_view id, std::size_t index);

/// Loads the library, writes the frames (mode 0600, folder 0700) and shows the icon with
/// its menu. Fails with "libayatana-appindicator3 did not load: <reason>", a missing
/// function, or a frame that was not written. Main thread, GTK started.
std::expected<std::shared_ptr<TrayBackend>, std::string> create_appindicator_tray(const TrayIconSpec& spec);

}  // namespace zelto::tray
