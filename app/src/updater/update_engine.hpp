#pragma once
// The update engine: one long-running task that checks the update manifest one schedule
// minute after start and then every check interval, downloads and installs newer
// versions through the host, holds back an update whose install step failed until the
// person asks for it, and hands a required update to the forced flow. All the person
// sees of it is one `UpdateStatus`, published through the host whenever it changes.
//
// The engine reaches the network, the disk and the restart only through `UpdaterHost`,
// and reads time only through the runner's `Clock`, so tests run it against fakes with
// a schedule minute of a few milliseconds.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <variant>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "app/src/updater/update_policy.hpp"
#include "app/src/updater/update_status.hpp"
#include "app/src/updater/update_version.hpp"
#include "connectors/runner/platform/clock.hpp"
#include "connectors/runner/runner.hpp"
#include "kl/runtime/notify.hpp"

namespace zelto::updater {

inline constexpr std::string_view kEngineLogTarget = "app_lib::updater::engine";

/// The first check comes this many schedule minutes after start; the forced flow
/// retries after the same wait.
inline constexpr std::uint64_t kFirstCheckMinutes = 1;

// ---- The state record's JSON ----

/// The compact JSON of a state, the payload of "updater-event" and the answer of
/// `updater_state`: {"state":…} then the state's fields in their fixed order
/// ("version","percent" / "version" / "minVersion","step":{"kind",…} / "reason" /
/// "version","reason").
std::string write_updater_state_json(const UpdateStatus& state);

// ---- The host ----

enum class InstallFailureKind : std::uint8_t {
  check = 0,    // the package failed its signature check
  install = 1,  // the download finished and the install step failed
  network = 2,  // everything else: connection, time-out, an error status, set-up
};

/// What `download_and_install` yields.
struct InstallOutcome {
  /// The facility installed this release; its version text.
  struct Installed {
    std::string version;
    bool operator==(const Installed&) const = default;
  };
  /// The endpoint offered no newer release for this platform.
  struct NothingNewer {
    bool operator==(const NothingNewer&) const = default;
  };
  struct Failure {
    InstallFailureKind kind = InstallFailureKind::network;
    /// The failure's own words, logged and maybe shown.
    std::string message;
    bool operator==(const Failure&) const = default;
  };
  using Variant = std::variant<Installed, NothingNewer, Failure>;
  Variant outcome;
  bool operator==(const InstallOutcome&) const = default;
};

/// The download's progress: one whole percent, 0 to 100. Called on the task that drives
/// the download, between chunks, zero or more times before the result.
using DownloadProgressFn = std::function<void(std::uint8_t percent)>;

/// The engine's view of the outside world. One instance lives as long as the program;
/// the engine holds it through a shared handle.
class UpdaterHost {
 public:
  virtual ~UpdaterHost() = default;
  /// The manifest's decision fields, or a message; one new request per call.
  virtual boost::asio::awaitable<std::expected<ManifestFacts, std::string>> fetch_manifest() = 0;
  /// Downloads, verifies and installs the newest release, reporting progress.
  virtual boost::asio::awaitable<InstallOutcome> download_and_install(DownloadProgressFn progress) = 0;
  /// Asks the shell to restart into the installed version; returns once asked.
  virtual void restart_for_update() = 0;
  /// Stores the state in the control, emits "updater-event", sets the tray's offer; it
  /// never holds two of those locks at once. Safe from any thread.
  virtual void publish_state(const UpdateStatus& state) = 0;
  /// Writes the policy file; a failure is logged and swallowed.
  virtual void save_policy_file(const Policy& policy) = 0;
};

// ---- The wake and the control ----

/// Shared between the control (the person's requests) and the engine: one stored
/// signal and the install-asked flag.
class UpdateWake {
 public:
  /// Sets the install-asked flag with one atomic swap; answers whether it was set
  /// already (then the caller refuses the second request).
  bool set_install_asked();
  bool install_asked() const;
  /// Only the engine clears the flag: at the end of a cycle the wake started, and in
  /// the forced flow.
  void clear_install_asked();

  /// Ends the engine's current wait, or, when it is busy, its next wait: a signal given
  /// while nobody waits is kept (one at most).
  void signal() const;
  /// Completes once a signal is there (a stored one at once). Cancellable.
  boost::asio::awaitable<void> wait() const;
  /// Whether a signal is stored now.
  bool has_signal() const;

 private:
  ovik_kl::engine::Notify notify_;
  std::atomic<bool> install_asked_{false};
};

/// Created by the setup and kept by the shell for the whole run; shared by the host,
/// the IPC commands and the tray. The status lock is held only to copy or replace.
class UpdaterControl {
 public:
  explicit UpdaterControl(std::shared_ptr<UpdateWake> wake);
  UpdaterControl(const UpdaterControl&) = delete;
  UpdaterControl& operator=(const UpdaterControl&) = delete;

  const std::shared_ptr<UpdateWake>& wake() const { return wake_; }

 private:
  friend UpdateStatus control_state(const UpdaterControl& control);
  friend void control_set_state(UpdaterControl& control, UpdateStatus state);

  std::shared_ptr<UpdateWake> wake_;
  mutable std::mutex mutex_;
  UpdateStatus status_;  // idle until the setup stores the engine's initial state
};

/// A copy of the current status.
UpdateStatus control_state(const UpdaterControl& control);
/// Replaces the current status.
void control_set_state(UpdaterControl& control, UpdateStatus state);

// ---- The engine's context ----

/// Owned by the engine task, its only writer.
struct UpdaterContext {
  Policy policy;
  /// The held update in memory; changes together with `policy.held` (`set_held`).
  std::optional<HeldVersion> held;
  /// One schedule minute (60 s in the delivered program).
  std::chrono::milliseconds minute{60'000};
  /// The last state published.
  UpdateStatus state;
  std::shared_ptr<UpdaterHost> host;
  std::shared_ptr<const runner::Clock> clock;
  Version running;
  /// The version installed during this run.
  std::optional<Version> installed;
  std::shared_ptr<UpdateWake> wake;
  /// The runner's source list, for the forced flow's wait for sync runs.
  runner::SourcesReceiver sources;
  /// Picks the order in which a wait tries its two arms.
  std::minstd_rand random{std::random_device{}()};
};

/// The context and, in `state`, its initial state: required {min, waiting-for-network}
/// when the saved policy requires a version above the running one, else needs-you for a
/// held update that still applies, else idle. A held entry that no longer applies is
/// dropped and the policy saved at once (the only write at start). Nothing is published.
UpdaterContext build_updater_context(std::shared_ptr<UpdaterHost> host, std::shared_ptr<const runner::Clock> clock,
                                     runner::SourcesReceiver sources, std::chrono::milliseconds minute,
                                     Version running, Policy saved, std::shared_ptr<UpdateWake> wake);

/// needs-you {held version, held reason}.
UpdateStatus needs_you_state(const HeldVersion& held);

/// Publishes `state` through the host when it differs from the context's state, and
/// keeps it; answers whether it published.
bool set_state(UpdaterContext& context, UpdateStatus state);

/// The context's `set_held` and `apply_manifest_policy`, saving through its host.
void set_held(UpdaterContext& context, std::optional<HeldVersion> next);
void apply_manifest_policy(UpdaterContext& context, const ManifestFacts& facts);

/// Waits `minutes` schedule minutes against a wall-clock deadline, in sleeps of at most
/// one minute, so a suspended machine catches up within a minute of waking; the number
/// of sleeps is bounded, so a clock that goes back cannot stretch the wait for ever.
boost::asio::awaitable<void> wait_minutes(const UpdaterContext& context, std::uint64_t minutes);

/// `wait_minutes` raced against the wake's signal, the two tried in a random order;
/// answers true when the wake ended it. A stored signal ends it at once.
boost::asio::awaitable<bool> wait_minutes_or_wake(UpdaterContext& context, std::uint64_t minutes);

/// The task body: runs until the program ends or the forced flow restarts the program.
/// Run it on a strand (`spawn_updater_engine` does).
boost::asio::awaitable<void> updater_engine_task(UpdaterContext context);

/// Spawns `updater_engine_task` on a strand of `executor`; does not wait for it.
void spawn_updater_engine(boost::asio::any_io_executor executor, UpdaterContext context);

}  // namespace zelto::updater
