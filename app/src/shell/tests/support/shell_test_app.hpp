#pragma once
// A shell application for the window tests: the program's step table with recording
// stand-ins for the neighbours (the telemetry client, the tray, the URL opener, the
// runner's latest run, the quit clean-up), the program's runtime, and a scripted answer
// for every native dialog. The recorded calls can be read from any thread.

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "app/src/bin/zelto/runtime/tool_runtime.hpp"
#include "app/src/shell/app_link.hpp"
#include "app/src/shell/desktop_steps.hpp"
#include "app/src/shell/program_runtime.hpp"
#include "app/src/webshell/app.hpp"
#include "app/src/world/context_state.hpp"

namespace zelto::shell::testing {

/// What the stand-ins were asked, in order.
class Recorded {
 public:
  void add(std::string call) {
    const std::lock_guard lock(mutex_);
    calls_.push_back(std::move(call));
  }
  void window_event(std::uint32_t kind) {
    const std::lock_guard lock(mutex_);
    window_events_.push_back(kind);
  }
  void dialog(webshell::MessageDialog dialog) {
    const std::lock_guard lock(mutex_);
    dialogs_.push_back(std::move(dialog));
  }
  std::vector<std::string> calls() const {
    const std::lock_guard lock(mutex_);
    return calls_;
  }
  /// The kinds of shows and hides (focus changes left out: they depend on the screen).
  std::vector<std::uint32_t> shows_and_hides() const {
    const std::lock_guard lock(mutex_);
    std::vector<std::uint32_t> kinds;
    for (auto kind : window_events_) {
      if (kind < 2) kinds.push_back(kind);
    }
    return kinds;
  }
  std::vector<webshell::MessageDialog> dialogs() const {
    const std::lock_guard lock(mutex_);
    return dialogs_;
  }

  /// The runner's latest run as the quit guard sees it.
  void set_latest_run(std::optional<runner::Reason> reason) {
    const std::lock_guard lock(mutex_);
    latest_run_ = reason;
  }
  std::optional<runner::Reason> latest_run() const {
    const std::lock_guard lock(mutex_);
    return latest_run_;
  }

  /// Whether the desktop shows a tray, as the main window asks it (shown unless set).
  void set_tray_shown(bool shown) { tray_shown_.store(shown); }
  bool tray_shown() const { return tray_shown_.load(); }

  /// The URL opener's answer: success, or this failure text.
  void set_opener_failure(std::optional<std::string> failure) {
    const std::lock_guard lock(mutex_);
    opener_failure_ = std::move(failure);
  }
  std::optional<std::string> opener_failure() const {
    const std::lock_guard lock(mutex_);
    return opener_failure_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> calls_;
  std::vector<std::uint32_t> window_events_;
  std::vector<webshell::MessageDialog> dialogs_;
  std::optional<runner::Reason> latest_run_;
  std::optional<std::string> opener_failure_;
  std::atomic<bool> tray_shown_{true};
};

inline DesktopSteps recording_steps(const std::shared_ptr<Recorded>& recorded) {
  DesktopSteps steps = default_desktop_steps();
  steps.telemetry_window_event = [recorded](const App&, std::uint32_t kind) { recorded->window_event(kind); };
  steps.telemetry_window_activity = [](const App&) {};
  steps.watch_web_content_process = [recorded](const App&, const webshell::Window& window) {
    recorded->add("watch_web_content_process " + window.label());
  };
  steps.tray_note_window_shown = [recorded](const App&) { recorded->add("tray_note_window_shown"); };
  steps.desktop_shows_tray = [recorded](const App&) { return recorded->tray_shown(); };
  steps.open_url = [recorded](std::string_view url) -> std::expected<void, std::string> {
    recorded->add("open_url " + std::string(url));
    if (auto failure = recorded->opener_failure()) return std::unexpected(*failure);
    return {};
  };
  steps.latest_run_reason = [recorded](const App&) { return recorded->latest_run(); };
  steps.kl_stop_at_quit = [recorded](const App&) { recorded->add("kl_stop_at_quit"); };
  steps.telemetry_stop = [recorded] { recorded->add("telemetry_stop"); };
  return steps;
}

struct ShellTestOptions {
  std::string identifier = "works.quenth.zelto.test";
  std::string product_name = "Zelto";
  std::vector<std::string> args{"Zelto"};
  /// None: no context record is registered.
  std::optional<world::ContextState> context = world::ContextState::own();
  /// The answer of every dialog; none answers by pressing Escape.
  std::function<webshell::DialogPick(const webshell::MessageDialog&)> pick;
  webshell::RestartExec restart_exec;
};

/// One application built on the main thread (GTK is started once per test process).
class ShellTestApp {
 public:
  explicit ShellTestApp(ShellTestOptions options = {}) : recorded(std::make_shared<Recorded>()) {
    webshell::AppBuilder builder;
    builder.manage(std::make_shared<DesktopSteps>(recording_steps(recorded)));
    builder.manage(std::make_shared<ProgramRuntime>(program_runtime(runtime_)));
    if (options.context) builder.manage(std::make_shared<world::ContextState>(*options.context));
    builder.dialog_responder(
        [recorded = recorded, pick = options.pick](const webshell::MessageDialog& dialog) -> webshell::DialogPick {
          recorded->dialog(dialog);
          if (pick) return pick(dialog);
          return webshell::dialog_pick::PressEscape{};
        });
    if (options.restart_exec) builder.restart_exec(options.restart_exec);
    webshell::AppConfig config;
    config.identifier = options.identifier;
    config.product_name = options.product_name;
    config.args = options.args;
    auto built = builder.build(std::move(config));
    if (!built) throw std::runtime_error("the test application was not built: " + built.error());
    app.emplace(std::move(*built));
  }
  ~ShellTestApp() {
    if (app) app_link(*app)->release();
  }
  ShellTestApp(const ShellTestApp&) = delete;
  ShellTestApp& operator=(const ShellTestApp&) = delete;

 private:
  cli::ToolRuntime runtime_;  // before the application: it ends after it

 public:
  std::shared_ptr<Recorded> recorded;
  std::optional<webshell::App> app;
};

}  // namespace zelto::shell::testing
