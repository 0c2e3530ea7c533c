#pragma once
// The program's `UpdaterHost`: the only place where the self-updater touches the outside
// world. It fetches the update manifest for the engine's decision, downloads, checks and
// installs a release through the update facility, asks the shell for the restart, shows
// a new state to the web page and the tray, and writes the policy file.

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "app/src/lib/event_sink.hpp"
#include "app/src/tray/tray_menu.hpp"
#include "app/src/updater/update_engine.hpp"
#include "app/src/updater/update_facility.hpp"
#include "app/src/updater/update_policy.hpp"
#include "app/src/updater/update_status.hpp"
#include "app/src/updater/update_version.hpp"
#include "connectors/runner/platform/http_platform.hpp"
#include "kl/core/fsl/file_ops.hpp"
#include "kl/runtime/runtime.hpp"

namespace zelto::updater {

inline constexpr std::string_view kHostLogTarget = "app_lib::updater::host";
/// The event that carries each published state to the web page.
inline constexpr std::string_view kUpdaterEventName = "updater-event";

/// Sets the tray's update item; the tray rebuilds its menu only when it changes.
using TrayOfferFn = std::function<void(tray::UpdateOffer offer)>;
/// Asks the shell to end its event loop and start the program again; returns once asked.
using RestartFn = std::function<void()>;

/// Everything the host is fixed to at construction.
struct UpdaterHostOptions {
  /// The facility the installs go through: its endpoint is the one URL both the decision
  /// fetch and the facility use, and its running version, file operations and loopback
  /// names serve the decision fetch too.
  FacilityOptions facility;
  /// The full path of "update-policy.json".
  std::string policy_path;
  std::shared_ptr<UpdaterControl> control;
  std::shared_ptr<lib::EventSink> events;
  TrayOfferFn set_tray_offer;
  RestartFn restart;
  /// Runs the install step; without one it runs on the awaiting task.
  std::shared_ptr<ovik_kl::engine::BlockingPool> blocking;
  /// The decision fetch's total time-out.
  std::chrono::milliseconds manifest_timeout{30'000};
};

class ProgramUpdaterHost final : public UpdaterHost {
 public:
  explicit ProgramUpdaterHost(UpdaterHostOptions options);

  /// One new client and one GET (Accept "application/json", no redirects, 30 s in all,
  /// at most 1 MiB of body); a 2xx body goes to `read_manifest_facts`. Otherwise "the
  /// manifest did not load: <client text>", "the manifest did not load: it is larger
  /// than 1 MiB", or "the manifest answered <code> <reason>".
  boost::asio::awaitable<std::expected<ManifestFacts, std::string>> fetch_manifest() override;
  /// The facility's set-up, check, download (progress on this task), signature check and
  /// install (on the blocking pool), each failure classified.
  boost::asio::awaitable<InstallOutcome> download_and_install(DownloadProgressFn progress) override;
  /// Logs "updater: restarting to run the installed version" and asks the shell.
  void restart_for_update() override;
  /// Stores the state in the control, emits "updater-event" with its JSON, then sets the
  /// tray's offer; one lock at a time, and it emits even when the state is unchanged.
  void publish_state(const UpdateStatus& state) override;
  /// `save_policy`; a failure logs "updater: <path> was not written: <error>".
  void save_policy_file(const Policy& policy) override;

  const UpdaterHostOptions& options() const { return options_; }

 private:
  UpdaterHostOptions options_;
};

std::shared_ptr<ProgramUpdaterHost> make_updater_host(UpdaterHostOptions options);

/// The tray's offer for a state: restart for ready; install for needs-you and for
/// required at install-failed; none for every other state.
tray::UpdateOffer update_offer_for(const UpdateStatus& state);

/// A facility failure as the engine sees it: signature errors are `check`, install
/// errors `install`, all others `network`; the message is the facility's text.
InstallOutcome classify_update_failure(const FacilityError& error);

/// $APPIMAGE when it is set and not empty.
std::optional<std::string> appimage_from_environment();

}  // namespace zelto::updater
