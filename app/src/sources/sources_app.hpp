#pragma once
// The desktop program's mail sources as one record: what the program hands the sources
// (its runtime, state database, knowledge host, keychain reader, page events, tray,
// window and configuration) and the runner that `sources_setup` builds over them. The
// source commands, the start-up and the tasks that follow the runner find everything
// here; a record whose runner is null is a connector layer that did not start.

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "app/src/kl/kl_app.hpp"
#include "app/src/lib/env_text.hpp"
#include "app/src/lib/event_sink.hpp"
#include "app/src/lib/gate_config.hpp"
#include "app/src/lib/tray_status_sink.hpp"
#include "app/src/lib/window_visibility.hpp"
#include "app/src/store/state_db.hpp"
#include "app/src/world/context_state.hpp"
#include "connectors/email/keychain_reader.hpp"
#include "connectors/email/mailbox.hpp"
#include "connectors/runner/knowledge_host.hpp"
#include "connectors/runner/platform/clock.hpp"
#include "connectors/runner/runner.hpp"
#include "connectors/runner/schedule.hpp"

namespace zelto::sources {

inline constexpr std::string_view kStateDbNotManaged = "the state database is not managed";
/// The desktop program's one source.
inline constexpr std::string_view kGmailSourceId = "gmail";

/// The schedule's settings: a run of each eligible source every 30 minutes, a look at
/// the sources every minute.
inline constexpr std::chrono::milliseconds kScheduleInterval{1'800'000};
inline constexpr std::chrono::milliseconds kScheduleWakePeriod{60'000};
/// How long the page-event forwarder gathers changes before it sends the newest list.
inline constexpr std::chrono::milliseconds kForwarderPause{250};

/// The runner's pacing: 20 ids a batch, paced from 8 s down to 2 s, throttled ids
/// retried from 1 s up to 64 s for at most 180 s.
email::RunnerSettings desktop_runner_settings();

/// The long-lived tasks that follow the runner, on one strand of the runtime: each is
/// bound to a cancellation signal of its own, so `stop` ends them where they wait (at
/// quit, and in tests). Without `stop` they run as long as the program.
class SourcesTasks {
 public:
  explicit SourcesTasks(boost::asio::any_io_executor executor);
  void spawn(boost::asio::awaitable<void> task);
  /// Cancels every task spawned so far; any thread.
  void stop();

 private:
  struct Signals;
  boost::asio::any_io_executor strand_;
  std::shared_ptr<Signals> signals_;
};

/// Ends once the knowledge layer is open (success) or failed to open (its text).
using KnowledgeLayerWait = std::function<boost::asio::awaitable<std::expected<void, std::string>>()>;

struct SourcesApp {
  // ----- Handed in by the program -----------------------------------------------------
  /// The program's runtime; the runner's tasks run on a strand of it.
  boost::asio::any_io_executor executor;
  /// The shared state-database holder; null fails the set-up.
  std::shared_ptr<store::StateDb> state_db;
  /// The knowledge host over the process's own knowledge layer.
  std::shared_ptr<runner::KnowledgeHost> host;
  std::shared_ptr<const runner::Clock> clock = runner::system_clock();
  /// The session bearer's reader the Gmail mailbox asks.
  std::shared_ptr<email::KeychainReader> keychain;
  /// Drops the reader's cached bearer, so that the next read asks the keychain.
  std::function<void()> forget_cached_session;
  /// The open account's name now; none when none is open. Empty: the program keeps no
  /// account state.
  std::function<std::optional<std::string>()> current_account;
  /// The briefing's pre-sync point for the schedule; empty: never due.
  runner::PreSyncPoint pre_sync_point;
  /// Empty: `kl::wait_for_knowledge_layer` over `kl`.
  KnowledgeLayerWait wait_for_knowledge_layer;
  kl::KlApp kl;
  /// The page's event channel; null sends nothing.
  std::shared_ptr<lib::EventSink> events;
  /// The tray; null feeds nothing.
  std::shared_ptr<lib::TrayStatusSink> tray;
  /// The main window's visibility; null counts as hidden.
  std::shared_ptr<lib::WindowVisibility> window;
  /// The context the program runs in; null is the user's own data.
  std::shared_ptr<const world::ContextState> context;
  /// The variables CLOUD_AUTH_URL and PUSH_TOPIC are read through it.
  lib::EnvReader env = lib::process_env();
  lib::ResourceFolder resource_folder;
  /// The configured look-back window (`kl::configured_lookback_days`); empty: 7.
  std::function<std::uint32_t()> ingest_lookback_days;
  std::chrono::milliseconds forwarder_pause = kForwarderPause;

  // ----- Made by sources_setup --------------------------------------------------------
  std::shared_ptr<runner::Runner> runner;
  std::optional<runner::ScheduleHandle> schedule;
  /// The forwarder, the tray feed and the reveal; made by the first starter.
  std::shared_ptr<SourcesTasks> tasks;
};

/// `app.tasks`, made over `app.executor` when there is none yet.
SourcesTasks& sources_tasks(SourcesApp& app);

/// The configured look-back window of `app`.
std::uint32_t configured_window(const SourcesApp& app);

/// The Gmail mailbox over `app`'s cloud address, push topic and keychain reader.
std::expected<std::shared_ptr<email::Mailbox>, std::string> build_gmail_mailbox(const SourcesApp& app);

/// Builds the runner over the state database, the knowledge host, the clock and the
/// desktop pacing; starts the schedule (every 30 minutes, a look every minute, the
/// pre-sync point) and then, each with its own subscription, the page-event forwarder,
/// the tray feed and the reveal task. Fails, making nothing, with `kStateDbNotManaged`
/// when `app.state_db` is null. Call once.
std::expected<void, std::string> sources_setup(std::shared_ptr<SourcesApp> app);

}  // namespace zelto::sources
