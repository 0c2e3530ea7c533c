/*
 * Shows a tray icon through a library that is opened at run time and reached through a table of
 * function pointers. The library wants pictures as files, so the embedded PNG frames are first
 * written to a folder named after the icon's id and this process's pid; changing the picture
 * afterwards only means naming another file. Creation therefore runs in a fixed order: library,
 * frames, tray object, start. The tray object removes the folder when it is destroyed, and a
 * separate sweep removes folders whose process has ended.
 */
#include "app/src/tray/appindicator_tray.hpp"

#include <dlfcn.h>
#include <gtk/gtk.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <optional>
#include <fmt/format.h>
#include <system_error>
#include <utility>
#include <vector>

#include "app/src/tray/tray_frames.hpp"
#include "kl/core/fsl/replace_file.hpp"

namespace zelto::tray {

namespace {

// The few functions of the library that are used, declared here by their C signatures
// (the enumerations pass as int): the program neither links the library nor needs its
// headers.
struct AppIndicator;
constexpr int kCategoryApplicationStatus = 0;
constexpr int kStatusActive = 1;
using IndicatorNew = AppIndicator* (*)(const char* id, const char* icon_name, int category);
using IndicatorSetStatus = void (*)(AppIndicator* self, int status);
using IndicatorSetMenu = void (*)(AppIndicator* self, GtkMenu* menu);
using IndicatorSetIconFull = void (*)(AppIndicator* self, const char* icon_name, const char* icon_desc);
using IndicatorSetIconThemePath = void (*)(AppIndicator* self, const char* icon_theme_path);
using IndicatorSetTitle = void (*)(AppIndicator* self, const char* title);

// The table is handed out only when each function was found, so the tray calls through these
// pointers without checking them.
struct IndicatorLibrary {
  void* handle = nullptr;
  IndicatorNew create = nullptr;
  IndicatorSetStatus set_status = nullptr;
  IndicatorSetMenu set_menu = nullptr;
  IndicatorSetIconFull set_icon_full = nullptr;
  IndicatorSetIconThemePath set_icon_theme_path = nullptr;
  IndicatorSetTitle set_title = nullptr;
};

// F is deduced from the field passed in. Nothing compares that type with the real function, so the
// alias of the field has to match the C signature behind `name`.
template <class F>
bool bind(void* handle, const char* name, F& function) {
  function = reinterpret_cast<F>(::dlsym(handle, name));
  return function != nullptr;
}

// Loaded once and kept for the process: the indicator's types stay registered with GLib.
std::expected<const IndicatorLibrary*, std::string> indicator_library() {
  // The static runs the loading once, and a failure is kept just like a success: later calls
  // return the same error without trying again.
  static const std::expected<IndicatorLibrary, std::string> loaded = []() -> std::expected<IndicatorLibrary, std::string> {
    IndicatorLibrary library;
    // RTLD_NOW resolves the library's undefined functions here, so one that cannot be resolved
    // makes the load fail, where the error can still be reported, and not a later call. RTLD_LOCAL
    // keeps its symbols out of the lookups of libraries loaded later.
    library.handle = ::dlopen(kAppIndicatorLibrary.data(), RTLD_NOW | RTLD_LOCAL);
    if (!library.handle) {
      // dlerror clears its message when read and may return null, so it is read once and kept.
      const char* reason = ::dlerror();
      return std::unexpected(fmt::format("libayatana-appindicator3 did not load: {}", reason ? reason : "not found"));
    }
    const bool complete = bind(library.handle, "app_indicator_new", library.create) &&
                          bind(library.handle, "app_indicator_set_status", library.set_status) &&
                          bind(library.handle, "app_indicator_set_menu", library.set_menu) &&
                          bind(library.handle, "app_indicator_set_icon_full", library.set_icon_full) &&
                          bind(library.handle, "app_indicator_set_icon_theme_path", library.set_icon_theme_path) &&
                          bind(library.handle, "app_indicator_set_title", library.set_title);
    if (!complete) return std::unexpected(std::string("libayatana-appindicator3 lacks a function the tray uses"));
    return library;
  }();
  if (!loaded) return std::unexpected(loaded.error());
  // Points into the static above, so it stays valid until the process exits; the tray relies on
  // that when it keeps a reference.
  return &*loaded;
}

// The name has no extension, as icon names are looked up without one. For id "app" and index 2 it
// is "app-frame-2", and appindicator_frame_name adds ".png" for the file, so both sides must keep
// using this function.
std::string icon_name(std::string_view id, std::size_t index) { return fmt::format("{}-frame-{}", id, index); }

std::string frame_folder_prefix(std::string_view id) { return fmt::format("{}-tray-", id); }

// The whole folder, not only the frames: a write cut short leaves its temporary file.
void remove_frame_folder(const std::filesystem::path& folder) {
  // The error_code overload reports failures without throwing, which matters because a destructor
  // calls this. A folder that is already gone is no error.
  std::error_code ignored;
  std::filesystem::remove_all(folder, ignored);
}

// The pid a frame folder's name carries: "<id>-tray-" and a positive decimal written as
// this program writes it (no sign, no leading zero); none for any other name.
std::optional<pid_t> frame_folder_pid(std::string_view name, std::string_view id) {
  // With id "app", "app-tray-4711" gives 4711, while "app-tray-0123", "app-tray-+5" and
  // "app-tray-12x" give none.
  const std::string prefix = frame_folder_prefix(id);
  if (!name.starts_with(prefix)) return std::nullopt;
  const std::string_view digits = name.substr(prefix.size());
  if (digits.empty() || digits.front() == '0') return std::nullopt;
  pid_t pid = 0;
  const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), pid);
  // from_chars stops at the first character that is no digit, so `end` must have reached the end
  // of the name; a number too large for pid_t comes back as an error. It also accepts a minus
  // sign, and kill() takes zero and negative pids as process groups, so those are refused here.
  if (error != std::errc() || end != digits.data() + digits.size() || pid <= 0) return std::nullopt;
  return pid;
}

constexpr const char* kGtkMenuItemIdKey = "zelto-tray-item-id";

// The menu entries' signals carry a plain pointer to this object, so it has to stay at one address
// while they can fire; make_shared gives it that. Calls other than start() need the indicator that
// start() creates.
class AppIndicatorTray final : public TrayBackend {
 public:
  AppIndicatorTray(const IndicatorLibrary& library, const TrayIconSpec& spec, std::filesystem::path folder)
      : library_(library), id_(spec.id), handlers_(spec.handlers), folder_(std::move(folder)),
        frame_count_(spec.frames.size()) {}

  // Also runs after a start() that failed halfway, so either pointer may still be null. The folder
  // goes last, after the references to the indicator and the menu are dropped.
  ~AppIndicatorTray() override {
    if (menu_) g_object_unref(menu_);
    if (indicator_) g_object_unref(indicator_);
    remove_frame_folder(folder_);
  }

  std::expected<void, std::string> start(const TrayIconSpec& spec) {
    indicator_ = library_.create(id_.c_str(), icon_name(id_, spec.frame).c_str(), kCategoryApplicationStatus);
    if (!indicator_) return std::unexpected(std::string("the appindicator icon could not be created"));
    // The indicator was created before it knew the folder, so the path is set now and the icon is
    // then named again, with the tooltip as its description.
    library_.set_icon_theme_path(indicator_, folder_.c_str());
    library_.set_icon_full(indicator_, icon_name(id_, spec.frame).c_str(), spec.tooltip.c_str());
    if (auto menu = set_menu(spec.menu); !menu) return menu;
    if (auto tooltip = set_tooltip(spec.tooltip); !tooltip) return tooltip;
    // Made active last, so the icon is shown with its picture, menu and title already in place.
    library_.set_status(indicator_, kStatusActive);
    return {};
  }

  std::expected<void, std::string> set_tooltip(const std::string& tooltip) override {
    // Kept because set_icon passes it as the description of each new picture.
    tooltip_ = tooltip;
    library_.set_title(indicator_, tooltip.c_str());
    return {};
  }

  std::expected<void, std::string> set_menu(std::span<const TrayMenuItem> items) override {
    GtkWidget* menu = gtk_menu_new();
    if (!menu) return std::unexpected(std::string("the menu could not be created"));
    // A new widget starts with a floating reference; sinking it gives this object a reference of
    // its own, which menu_ then holds.
    g_object_ref_sink(menu);
    for (const TrayMenuItem& item : items) {
      GtkWidget* entry = gtk_menu_item_new_with_label(item.label.c_str());
      gtk_widget_set_sensitive(entry, item.enabled);
      // The entry owns a copy of the id and frees it with itself, so `items` need not outlive this
      // call.
      g_object_set_data_full(G_OBJECT(entry), kGtkMenuItemIdKey, g_strdup(item.id.c_str()), g_free);
      g_signal_connect(entry, "activate", G_CALLBACK(&AppIndicatorTray::on_activate), this);
      gtk_menu_shell_append(GTK_MENU_SHELL(menu), entry);
      gtk_widget_show(entry);
    }
    library_.set_menu(indicator_, GTK_MENU(menu));
    // The old menu is let go only after the indicator has been given the new one.
    if (menu_) g_object_unref(menu_);
    menu_ = menu;
    return {};
  }

  std::expected<void, std::string> set_icon(std::size_t frame, const TrayImage&) override {
    // The image argument is unused, since the picture is already on disk. With 3 frames, 0 to 2
    // are valid; 3 would name a file that was not written.
    if (frame >= frame_count_) return std::unexpected(fmt::format("there is no frame {}", frame));
    library_.set_icon_full(indicator_, icon_name(id_, frame).c_str(), tooltip_.c_str());
    return {};
  }

 private:
  static void on_activate(GtkMenuItem* item, gpointer data) {
    auto* self = static_cast<AppIndicatorTray*>(data);
    const auto* id = static_cast<const char*>(g_object_get_data(G_OBJECT(item), kGtkMenuItemIdKey));
    if (id && self->handlers_.on_menu) self->handlers_.on_menu(id);
  }

  const IndicatorLibrary& library_;
  std::string id_;
  std::string tooltip_;
  TrayHandlers handlers_;
  std::filesystem::path folder_;
  std::size_t frame_count_;
  AppIndicator* indicator_ = nullptr;
  GtkWidget* menu_ = nullptr;
};

// The frames as the program carries them, so the files are the embedded PNGs byte for byte.
std::expected<void, std::string> write_frames(const std::filesystem::path& folder, std::string_view id,
                                              std::size_t count) {
  auto ops = ovik_kl::core::fsl::posix_file_ops();
  // A folder that already exists is accepted: a process that had the same pid may have left it, or
  // an earlier icon of this process. Its frames are then replaced one by one.
  if (std::error_code made = ops->make_folder(folder.string(), 0700); made && made != std::errc::file_exists) {
    return std::unexpected(fmt::format("the tray folder {} was not made: {}", folder.string(), made.message()));
  }
  ovik_kl::core::fsl::ReplaceFileOptions options;
  options.sync_file = false;  // a runtime folder: nothing in it outlives the session
  options.sync_folder = false;
  for (std::size_t i = 0; i < count; ++i) {
    // The count comes from the caller but the pictures from the embedded set, so the caller's
    // frames must match that set in number and order.
    const auto png = embedded_tray_frame_png(i);
    const std::string path = (folder / appindicator_frame_name(id, i)).string();
    if (std::error_code written = ovik_kl::core::fsl::replace_file(
            *ops, path, std::string_view(reinterpret_cast<const char*>(png.data()), png.size()), options)) {
      return std::unexpected(fmt::format("the tray frame {} was not written: {}", path, written.message()));
    }
  }
  return {};
}

}  // namespace

std::filesystem::path appindicator_runtime_folder() { return std::filesystem::path(g_get_user_runtime_dir()); }

std::filesystem::path appindicator_frame_folder(std::string_view id) {
  // The pid keeps two running copies with the same id from sharing a folder, and it is what the
  // sweep of dead folders reads back.
  return appindicator_runtime_folder() / fmt::format("{}{}", frame_folder_prefix(id), ::getpid());
}

void remove_appindicator_frame_folder(std::string_view id) { remove_frame_folder(appindicator_frame_folder(id)); }

void remove_dead_appindicator_frame_folders(const std::filesystem::path& runtime_folder, std::string_view id) {
  std::error_code error;
  // Collected first and removed after the loop, so the folder is not changed while it is being
  // iterated.
  std::vector<std::filesystem::path> dead;
  for (std::filesystem::directory_iterator it(runtime_folder, error), end; !error && it != end; it.increment(error)) {
    const auto pid = frame_folder_pid(it->path().filename().string(), id);
    if (!pid) continue;
    std::error_code kind_error;
    // is_directory follows links, so a link to a folder would pass it; the second test keeps links
    // out.
    if (!it->is_directory(kind_error) || it->is_symlink(kind_error)) continue;
    // EPERM is a process of another user's: it runs.
    if (::kill(*pid, 0) == 0 || errno != ESRCH) continue;
    dead.push_back(it->path());
  }
  for (const auto& folder : dead) remove_frame_folder(folder);
}

std::string appindicator_frame_name(std::string_view id, std::size_t index) { return icon_name(id, index) + ".png"; }

std::expected<std::shared_ptr<TrayBackend>, std::string> create_appindicator_tray(const TrayIconSpec& spec) {
  auto library = indicator_library();
  if (!library) return std::unexpected(std::move(library.error()));
  const std::filesystem::path folder = appindicator_frame_folder(spec.id);
  if (auto written = write_frames(folder, spec.id, spec.frames.size()); !written) {
    return std::unexpected(std::move(written.error()));
  }
  // From here the tray object owns the folder: if start() fails, the last reference goes on return
  // and the destructor removes the frames.
  auto tray = std::make_shared<AppIndicatorTray>(**library, spec, folder);
  if (auto started = tray->start(spec); !started) return std::unexpected(std::move(started.error()));
  return tray;
}

}  // namespace zelto::tray
