#pragma once
// Deep links and second launches: a link of the program's URL scheme, or a second start
// of the program, only ever brings the main window forward. The single-instance plug-in
// (single_instance.hpp) delivers a second launch's command line here; the deep-link
// plug-in keeps the configured schemes and the subscribers of the deep-link event; the
// setup step subscribes the window's show to it and, inside an AppImage, registers the
// scheme with the desktop.
//
// The window is reached through the shell's `lib::WindowInterface` only: this layer
// sits below the shell.

#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "app/src/lib/env_text.hpp"
#include "app/src/lib/window_interface.hpp"
#include "app/src/webshell/app.hpp"

namespace zelto::deep_link {

/// The application event a deep link arrives as; its payload is a JSON array of URLs.
inline constexpr std::string_view kDeepLinkEvent = "deep-link://new-url";
inline constexpr std::string_view kDeepLinkLogTarget = "app_lib::deep_link";
inline constexpr std::string_view kSingleInstanceLogTarget = "app_lib::single_instance";

inline constexpr std::string_view kHiddenLaunchText =
    "a second launch of Zelto with --hidden ended; this one keeps running";
inline constexpr std::string_view kWindowLaunchText = "a second launch of Zelto asked for the window";
inline constexpr std::string_view kShowingWindowText = "deep link: showing the window";
inline constexpr std::string_view kRegisteredText = "deep link: the AppImage registered its URL scheme";
inline constexpr std::string_view kNotRegisteredPrefix = "deep link: the AppImage did not register its URL scheme: ";

/// The single-instance callback: a launch with "--hidden" among its arguments (exactly
/// that text) is logged and shows nothing, since launches at login and by the agent
/// bridge must not pop the window up; any other is logged and shows the main window
/// (`window` may be null: then it is only logged). The working folder is not used.
void on_second_launch(lib::WindowInterface* window, const std::vector<std::string>& args, std::string_view cwd);

/// A deep-link event: a payload that reads as a JSON array of strings is logged
/// ("deep link: showing the window") and shows the main window; any other payload is
/// ignored without a message. The URLs themselves are not used.
void on_deep_link_opened(lib::WindowInterface* window, std::string_view payload);

/// The deep-link plug-in's managed record: the configured URL schemes and the
/// subscribers of the deep-link event. Thread-safe.
class DeepLinks {
 public:
  using Handler = std::function<void(std::string_view payload)>;

  explicit DeepLinks(std::vector<std::string> schemes) : schemes_(std::move(schemes)) {}

  const std::vector<std::string>& schemes() const { return schemes_; }

  /// Adds `handler`; it stays for the life of the record.
  void subscribe(Handler handler);

  /// Sends the event with `payload` to every subscriber, in subscription order, on the
  /// calling thread.
  void emit(std::string_view payload) const;

  /// The arguments that are URLs of a configured scheme (the scheme, compared without
  /// regard to ASCII case, then ":"), in their order.
  std::vector<std::string> scheme_urls(const std::vector<std::string>& args) const;

  /// Emits the event with the JSON array of the arguments' URLs of a configured scheme;
  /// false (nothing emitted) when there is none.
  bool open_from_arguments(const std::vector<std::string>& args) const;

 private:
  std::vector<std::string> schemes_;
  mutable std::mutex mutex_;
  std::vector<std::shared_ptr<const Handler>> handlers_;
};

/// Where the deep-link plug-in finds the configured schemes when it is set up.
using SchemeSource = std::function<std::vector<std::string>(const webshell::App& app)>;

/// The plug-in "deep-link": at its set-up it registers a `DeepLinks` record with the
/// schemes `schemes` answers.
std::unique_ptr<webshell::Plugin> deep_link_plugin(SchemeSource schemes);

/// Registers every scheme with the desktop for the running image: success or the
/// failure text.
using SchemeRegistrar = std::function<std::expected<void, std::string>(const std::vector<std::string>& schemes)>;

/// Runs work off the setup's thread (the program's blocking pool).
using TaskStarter = std::function<void(std::move_only_function<void()> work)>;

struct DeepLinkSeams {
  lib::EnvReader env = lib::process_env();
  TaskStarter start_task;
  /// Default (empty): the desktop entry and `xdg-mime` registration of the image named
  /// by APPIMAGE (scheme_handler.hpp).
  SchemeRegistrar register_schemes;
};

/// The setup step: subscribes `on_deep_link_opened` (over the managed window interface)
/// to the managed `DeepLinks`; then, only when APPIMAGE is set and not empty, starts
/// `register_url_scheme` as a task and returns without waiting for it. Outside an image
/// nothing is registered and nothing is logged about it.
void deep_link_setup(const webshell::App& app, DeepLinkSeams seams);

/// The registration task's body: logs "deep link: the AppImage registered its URL scheme"
/// or warns "deep link: the AppImage did not register its URL scheme: <error>".
void register_url_scheme(const SchemeRegistrar& registrar, const std::vector<std::string>& schemes);

}  // namespace zelto::deep_link
