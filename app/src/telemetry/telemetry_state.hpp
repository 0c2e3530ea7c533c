#pragma once
// The desktop program's side of the telemetry client: the setup that reads the
// telemetry configuration, decides whether telemetry runs in this build and run, starts
// the client and makes the page's error reports reach it; the one state the rest of
// the program reaches (window tracking, the context texts, the upload token); the reset
// of the upload token when the account changes; and the shutdown at exit.
//
// The state exists in every outcome: with telemetry off, the window tracking and the
// context run all the same and nothing reaches the service.

#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/src/lib/env_text.hpp"
#include "app/src/lib/gate_config.hpp"
#include "app/src/telemetry/cloud_token_provider.hpp"
#include "app/src/telemetry/telemetry_context.hpp"
#include "tellvane/client/src/client_start.hpp"

namespace zelto::telemetry {

/// The release every report names.
inline constexpr std::string_view kTelemetryRelease = "zelto@0.6.2";
inline constexpr std::string_view kTelemetryEnvironment = "production";
/// The client data folder inside the program's data folder.
inline constexpr std::string_view kClientDataFolder = "tellvane";

struct TelemetryState {
  std::mutex handle_mutex;
  /// The running client; absent when telemetry is off or after the shutdown.
  std::optional<tellvane::TelemetryHandle> handle;
  /// Present exactly when the client was started.
  std::shared_ptr<CloudTokenProvider> token_provider;
  /// The window tracking of `telemetry_window_event`.
  std::mutex window_mutex;
  bool window_open = false;
  bool window_seen = false;
  /// Advanced by every scheduled window check; only the latest check reports.
  std::shared_ptr<std::atomic<std::uint64_t>> window_check_generation = std::make_shared<std::atomic<std::uint64_t>>(0);
  std::shared_ptr<TelemetryContext> context = std::make_shared<TelemetryContext>();
  /// The client started, the error-event library holds a client and the page's report
  /// plug-in was registered.
  bool active = false;
  bool started_hidden = false;
};

/// What the setup reads and starts, as seams.
struct TelemetrySetupInputs {
  /// Where gate.config.json is looked for.
  lib::ResourceFolder resource_folder;
  /// The environment (CLOUD_AUTH_URL only).
  lib::EnvReader env = lib::process_env();
  /// The program's data folder, or the reason there is none.
  std::expected<std::filesystem::path, std::string> data_folder = std::unexpected(std::string("not given"));
  bool started_hidden = false;
  /// The client's start; `tellvane::start_telemetry_client` when empty.
  std::function<tellvane::TelemetryHandle(tellvane::TelemetryOptions)> start_client;
  /// Whether the error-event library holds a client now; the library's own answer when
  /// empty.
  std::function<bool()> library_holds_client;
  /// Registers the page's report plug-in with the shell: its refusal text, or success.
  std::function<std::expected<void, std::string>()> register_report_plugin;
  /// Handed to the token provider.
  CloudTokenSeams token_seams;
};

/// Decides and starts as the configuration says, logging why telemetry is off (target
/// `app_lib::telemetry`), and answers the state to register. Never fails.
std::shared_ptr<TelemetryState> telemetry_setup(TelemetrySetupInputs inputs);

/// The client's start options of this program for `intake`, `key`, the client data
/// folder and the two providers.
tellvane::TelemetryOptions telemetry_options(runner::Url intake, std::string key, std::filesystem::path data_folder,
                                             std::shared_ptr<CloudTokenProvider> token_provider,
                                             std::shared_ptr<TelemetryContext> context);

/// Resets the upload token's cache (the signed-in account was taken up or changed).
void reset_telemetry_token(TelemetryState& state);

/// Takes the handle out under its lock and shuts the client down after releasing it; a
/// second call finds none and does nothing.
void telemetry_shutdown(TelemetryState& state);

}  // namespace zelto::telemetry
