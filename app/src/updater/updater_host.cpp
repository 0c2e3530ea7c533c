#include "app/src/updater/updater_host.hpp"

#include <cstdlib>
#include <exception>
#include <utility>

#include <boost/json/parse.hpp>

#include "app/src/net/reason_phrase.hpp"
#include "kl/core/trace.hpp"

namespace zelto::updater {

namespace {

bool http_status_ok(std::uint16_t status) { return status >= 200 && status <= 299; }

InstallOutcome failure_outcome(InstallFailureKind kind, std::string message) {
  return InstallOutcome{InstallOutcome::Failure{kind, std::move(message)}};
}

}  // namespace

ProgramUpdaterHost::ProgramUpdaterHost(UpdaterHostOptions options) : options_(std::move(options)) {}

boost::asio::awaitable<std::expected<ManifestFacts, std::string>> ProgramUpdaterHost::fetch_manifest() {
  // A new client for each call; the manifest may sit at a plain http URL (only the
  // facility insists on https), and redirects are never followed.
  runner::HttpClientLimits limits;
  limits.connect = options_.manifest_timeout;
  limits.total = options_.manifest_timeout;
  limits.max_body_bytes = kMaxManifestBytes;
  limits.test_loopback_names = options_.facility.test_loopback_names;
  const runner::HttpPlatform platform = runner::HttpPlatform::with_rule(
      [](const runner::Url& url) { return url.scheme == "https" || url.scheme == "http"; }, std::move(limits));
  runner::HttpRequest request;
  request.url = options_.facility.endpoint;
  request.headers = {{"accept", "application/json"}};
  auto fetching = platform.fetch_detailed(std::move(request), [](std::uint16_t status) { return http_status_ok(status); });
  auto answer = co_await std::move(fetching);
  if (!answer) {
    if (answer.error().text == runner::kBodyTooLarge) co_return std::unexpected(std::string(kManifestTooLargeText));
    co_return std::unexpected("the manifest did not load: " + answer.error().text);
  }
  if (!http_status_ok(answer->status)) {
    co_return std::unexpected("the manifest answered " + net::status_with_reason(answer->status));
  }
  co_return read_manifest_facts(answer->body);
}

boost::asio::awaitable<InstallOutcome> ProgramUpdaterHost::download_and_install(DownloadProgressFn progress) {
  auto facility = UpdateFacility::set_up(options_.facility);
  if (!facility) co_return classify_update_failure(facility.error());

  auto checking = facility->check();
  auto release = co_await std::move(checking);
  if (!release) co_return classify_update_failure(release.error());
  if (!*release) co_return InstallOutcome{InstallOutcome::NothingNewer{}};

  auto downloading = facility->download(**release, std::move(progress));
  auto package = co_await std::move(downloading);
  if (!package) co_return classify_update_failure(package.error());

  const std::string version = (*release)->version_text;
  std::optional<std::expected<void, FacilityError>> installed;
  std::string ended;
  try {
    if (options_.blocking) {
      // The job works on this frame's locals: the pool's await lasts until it has ended.
      auto job = options_.blocking->run([&] { installed = facility->install(std::move(*package)); });
      co_await std::move(job);
    } else {
      installed = facility->install(std::move(*package));
    }
  } catch (const std::exception& error) {
    ended = error.what();
  } catch (...) {
    ended = "unknown error";
  }
  if (!installed) {
    if (ended.empty()) ended = "the job ended without a result";
    co_return failure_outcome(InstallFailureKind::install, "the install step did not finish: " + ended);
  }
  if (!*installed) co_return classify_update_failure(installed->error());
  co_return InstallOutcome{InstallOutcome::Installed{version}};
}

void ProgramUpdaterHost::restart_for_update() {
  ovik_kl::tracing_logger(kHostLogTarget)->info("updater: restarting to run the installed version");
  if (options_.restart) options_.restart();
}

void ProgramUpdaterHost::publish_state(const UpdateStatus& state) {
  // One lock at a time: the control's only for the copy, then the page's channel, then
  // the tray's own.
  if (options_.control) control_set_state(*options_.control, state);
  if (options_.events) {
    const boost::json::value payload = boost::json::parse(write_updater_state_json(state));
    if (auto sent = options_.events->emit(kUpdaterEventName, payload); !sent) {
      ovik_kl::tracing_logger(kHostLogTarget)
          ->warn("the {} event did not reach the webview: {}", kUpdaterEventName, sent.error());
    }
  }
  if (options_.set_tray_offer) options_.set_tray_offer(update_offer_for(state));
}

void ProgramUpdaterHost::save_policy_file(const Policy& policy) {
  if (auto error = save_policy(*options_.facility.ops, options_.policy_path, policy); error) {
    ovik_kl::tracing_logger(kHostLogTarget)
        ->warn("updater: {} was not written: {}", options_.policy_path, ovik_kl::core::fsl::os_error_text(error));
  }
}

std::shared_ptr<ProgramUpdaterHost> make_updater_host(UpdaterHostOptions options) {
  return std::make_shared<ProgramUpdaterHost>(std::move(options));
}

tray::UpdateOffer update_offer_for(const UpdateStatus& state) {
  if (std::holds_alternative<UpdateStatus::Ready>(state.state)) return tray::UpdateOffer::restart;
  if (std::holds_alternative<UpdateStatus::NeedsYou>(state.state)) return tray::UpdateOffer::install;
  if (const auto* required = std::get_if<UpdateStatus::Required>(&state.state);
      required != nullptr && std::holds_alternative<UpdateStep::InstallFailed>(required->step.step)) {
    return tray::UpdateOffer::install;
  }
  return tray::UpdateOffer::none;
}

InstallOutcome classify_update_failure(const FacilityError& error) {
  switch (error.kind) {
    case FacilityErrorKind::signature:
      return failure_outcome(InstallFailureKind::check, error.message);
    case FacilityErrorKind::install:
      return failure_outcome(InstallFailureKind::install, error.message);
    case FacilityErrorKind::other:
      break;
  }
  return failure_outcome(InstallFailureKind::network, error.message);
}

std::optional<std::string> appimage_from_environment() {
  const char* value = std::getenv("APPIMAGE");
  if (value == nullptr || *value == '\0') return std::nullopt;
  return std::string(value);
}

}  // namespace zelto::updater
