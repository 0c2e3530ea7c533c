#pragma once
// The updater's start during the program's setup, and the person's two requests to it:
// install the update that waits for them, and restart into the one that is installed.
// The setup makes the shared `UpdaterControl` first, so the commands find one even when
// the updater goes no further (no endpoint, no data folder); it then reads the saved
// policy, builds the engine's context and spawns the engine.
//
// Everything the setup reaches is passed in (`UpdaterSetup`), so tests run it without a
// window; the desktop's setup step fills it from the application.

#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/json/value.hpp>

#include "app/src/context/command_error.hpp"
#include "app/src/lib/env_text.hpp"
#include "app/src/updater/update_engine.hpp"
#include "app/src/updater/update_policy.hpp"
#include "app/src/updater/update_version.hpp"
#include "app/src/world/context_state.hpp"
#include "connectors/runner/platform/clock.hpp"
#include "connectors/runner/runner.hpp"
#include "kl/core/fsl/file_ops.hpp"

namespace zelto::updater {

inline constexpr std::string_view kUpdaterLogTarget = "app_lib::updater";

/// The build-time switch that lets `ZELTO_UPDATE_URL` and `ZELTO_UPDATE_MINUTE_MS`
/// change the updater for testing. Off in the delivered program; a build turns it on
/// with the compile definition ZELTO_UPDATER_OVERRIDE=1.
#if defined(ZELTO_UPDATER_OVERRIDE) && ZELTO_UPDATER_OVERRIDE
inline constexpr bool kUpdaterOverrideSwitch = true;
#else
inline constexpr bool kUpdaterOverrideSwitch = false;
#endif

inline constexpr std::chrono::milliseconds kScheduleMinute{60'000};
inline constexpr std::chrono::milliseconds kMaxOverrideMinute{60'000};

/// One schedule minute: with the switch on and `text` one optional "+" then digits only,
/// valued 1 to 60000, that many milliseconds; in every other case 60 seconds.
std::chrono::milliseconds minute_length(bool override_switch, std::optional<std::string_view> text);

/// Builds the program's host for the engine (the host's own factory, in the program).
using MakeUpdaterHost = std::function<std::shared_ptr<UpdaterHost>(
    const std::string& endpoint, const std::filesystem::path& policy_path, std::shared_ptr<UpdaterControl> control)>;

/// Starts the engine task with its context; must not wait for it.
using SpawnUpdaterEngine = std::function<void(UpdaterContext context)>;

/// What the setup reaches.
struct UpdaterSetup {
  /// Keeps the control for the whole run (the shell's managed values); called first.
  std::function<void(std::shared_ptr<UpdaterControl>)> keep_control;
  /// The configured endpoint: the first of the "updater" plug-in's "endpoints" when it
  /// is text that parses as a URL; none otherwise.
  std::optional<std::string> configured_endpoint;
  /// The app data folder, or why there is none.
  std::expected<std::filesystem::path, std::string> app_data_dir = std::unexpected(std::string("not given"));
  /// The source runner; null when the connector layer did not start.
  std::shared_ptr<runner::Runner> runner;
  /// Reads ZELTO_UPDATE_URL and ZELTO_UPDATE_MINUTE_MS.
  lib::EnvReader env = lib::process_env();
  bool override_switch = kUpdaterOverrideSwitch;
  /// The file system the saved policy is read through.
  std::shared_ptr<ovik_kl::core::fsl::FileOps> files;
  std::shared_ptr<const runner::Clock> clock;
  Version running;
  MakeUpdaterHost make_host;
  SpawnUpdaterEngine spawn;
};

/// The setup; returns the control it made (also handed to `keep_control`). Logs
/// "updater: no update endpoint is configured; this copy does not check for updates" or
/// "updater: no app data dir (<error>); this copy does not check for updates" and stops
/// early (the control stays idle); otherwise stores the engine's initial state in the
/// control, logs "updater: reading <endpoint>; one schedule minute is <ms> ms" and
/// spawns the engine.
std::shared_ptr<UpdaterControl> updater_setup(UpdaterSetup setup);

/// The policy file's place in the app data folder.
std::filesystem::path policy_path_in(const std::filesystem::path& app_data_dir);

/// A source list receiver with no runner behind it: an empty list, never changed.
runner::SourcesReceiver receiver_without_runner();

}  // namespace zelto::updater
