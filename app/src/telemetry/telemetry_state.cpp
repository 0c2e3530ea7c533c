/*
 * Decides whether telemetry runs, starts the client and stops it at exit. The setup checks the
 * intake URL and project key, then the cloud URL and the data folder; the first failure is logged
 * and leaves a state without a handle or token provider. Once the client runs, the state takes its
 * handle and provider and usage events are routed to it. A failure after that point only keeps
 * `active` false, and the shutdown still finds the handle.
 */
#include "app/src/telemetry/telemetry_state.hpp"

#include <algorithm>
#include <utility>

#include "app/src/net/telemetry_url.hpp"
#include "app/src/telemetry/analytics.hpp"
#include "app/src/telemetry/error_reports.hpp"
#include "app/src/telemetry/webview_reload.hpp"
#include "kl/core/trace.hpp"
#include "tellvane/client/src/analytics_batcher.hpp"
#include "tellvane/events/event_client.hpp"

#ifndef ZELTO_SOURCE_ROOT
// Lets the code compile when the build defines no source root.
#define ZELTO_SOURCE_ROOT ""
#endif

namespace zelto::telemetry {

namespace {

constexpr std::string_view kOffPrefix = "crash reports are off: ";

// Exactly 32 characters are needed, and uppercase is refused: 32 times "a" passes, 32 times "A" or
// 31 digits do not.
bool is_project_key(std::string_view key) {
  return key.size() == 32 &&
         std::all_of(key.begin(), key.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// The analytics path of the usage events: the client's own capture, which checks,
// stamps and queues each event.
class ClientAnalyticsCapture final : public AnalyticsCapture {
 public:
  void capture_event(std::string_view name, std::vector<EventProperty> properties) noexcept override {
    // The method is noexcept, so an exception leaving it would end the program; an event that
    // throws on the way is dropped instead.
    try {
      std::vector<tellvane::AnalyticsProperty> converted;
      converted.reserve(properties.size());
      for (EventProperty& property : properties) {
        converted.push_back({std::move(property.name), std::move(property.value)});
      }
      tellvane::capture_event(name, std::move(converted));
    } catch (...) {
    }
  }
};

}  // namespace

tellvane::TelemetryOptions telemetry_options(runner::Url intake, std::string key, std::filesystem::path data_folder,
                                             std::shared_ptr<CloudTokenProvider> token_provider,
                                             std::shared_ptr<TelemetryContext> context) {
  tellvane::TelemetryOptions options;
  options.intake_url = std::move(intake);
  options.project_key = std::move(key);
  options.in_app_prefixes = {"app_lib::", "app::", "zelto::", "connectors::", "ovik_kl::", "tellvane_client::"};
  options.source_root = ZELTO_SOURCE_ROOT;
  options.release = std::string(kTelemetryRelease);
  options.environment = std::string(kTelemetryEnvironment);
  options.data_folder = std::move(data_folder);
  options.session_grace = std::chrono::seconds(120);
  options.token_provider = std::move(token_provider);
  options.context_provider = std::move(context);
  options.project_number = 1;
  options.before_send = telemetry_event_filter;
  return options;
}

std::shared_ptr<TelemetryState> telemetry_setup(TelemetrySetupInputs inputs) {
  const auto log = ovik_kl::tracing_logger(kTelemetryLogTarget);
  auto state = std::make_shared<TelemetryState>();
  state->started_hidden = inputs.started_hidden;

  std::optional<std::string> url = lib::gate_config_string(inputs.resource_folder, lib::kTellvaneUrlKey);
  // An empty URL counts as not configured, so it is logged as a build without an intake and never
  // reaches the URL check.
  if (url && url->empty()) url.reset();
  const std::optional<std::string> key = lib::gate_config_string(inputs.resource_folder, lib::kTellvaneProjectKeyKey);
  if (!url || !key || key->empty()) {
    ovik_kl::log_record(*log, spdlog::level::info, "crash reports are off: this build names no Tellvane intake");
    return state;
  }
  if (!is_project_key(*key)) {
    ovik_kl::log_record(*log, spdlog::level::warn,
                        "crash reports are off: TELLVANE_PROJECT_KEY is not 32 lowercase hex characters");
    return state;
  }
  auto intake = net::check_telemetry_url(*url);
  if (!intake) {
    log->warn("{}{}", kOffPrefix, intake.error());
    return state;
  }
  const std::optional<std::string> cloud =
      lib::cloud_auth_url(lib::cloud_auth_url_env(inputs.env), inputs.resource_folder);
  if (!cloud) {
    ovik_kl::log_record(*log, spdlog::level::warn, "crash reports are off: this build names no cloud auth URL");
    return state;
  }
  if (!inputs.data_folder) {
    log->warn("{}this run has no app data folder ({})", kOffPrefix, inputs.data_folder.error());
    return state;
  }
  const std::filesystem::path client_folder = *inputs.data_folder / kClientDataFolder;

  auto provider = std::make_shared<CloudTokenProvider>(*cloud, std::move(inputs.token_seams));
  auto start = inputs.start_client ? std::move(inputs.start_client) : tellvane::start_telemetry_client;
  // The client and the state share the same provider and context objects. That is how
  // `reset_telemetry_token` and later context changes reach what the client reads.
  tellvane::TelemetryHandle handle =
      start(telemetry_options(std::move(*intake), *key, client_folder, provider, state->context));
  // No lock is needed yet, because the state has not been handed to anyone.
  state->handle.emplace(std::move(handle));
  state->token_provider = std::move(provider);
  // Usage events go through the client's capture from now on.
  (void)analytics_client().set(std::make_shared<ClientAnalyticsCapture>());

  // The client is already running here, so the returns below leave the handle in place and concern
  // the page's reports only.
  const bool holds_client =
      inputs.library_holds_client ? inputs.library_holds_client() : tellvane::events::event_client_enabled();
  if (!holds_client) {
    ovik_kl::log_record(*log, spdlog::level::warn, "webview crash reports are off: the Sentry hub holds no client");
    return state;
  }
  // Without a registration function this step is skipped and `active` still becomes true.
  if (inputs.register_report_plugin) {
    if (auto registered = inputs.register_report_plugin(); !registered) {
      log->warn("webview crash reports are off: {}", registered.error());
      return state;
    }
  }
  state->active = true;
  return state;
}

void reset_telemetry_token(TelemetryState& state) {
  // There is no provider when telemetry is off, and then nothing needs a reset.
  if (state.token_provider) state.token_provider->reset();
}

void telemetry_shutdown(TelemetryState& state) {
  std::optional<tellvane::TelemetryHandle> handle;
  {
    const std::lock_guard lock(state.handle_mutex);
    handle = std::move(state.handle);
    // A moved-from optional still counts as filled. Without this reset a second shutdown would
    // find a handle and stop the client again.
    state.handle.reset();
  }
  if (!handle) return;
  // Usage events are switched off first, while the client is still running.
  analytics_client().set_enabled(false);
  tellvane::shutdown_telemetry_client(*handle);
}

}  // namespace zelto::telemetry
