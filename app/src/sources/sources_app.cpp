/*
 * Assembles the connector layer and owns the tasks that follow it. sources_setup creates the
 * runner first, because the schedule and the followers are all built on it. The followers are
 * spawned through one SourcesTasks, which pairs each with a cancellation signal and runs them on a
 * single strand, so no two of them execute at the same moment.
 */
#include "app/src/sources/sources_app.hpp"

#include <exception>
#include <mutex>
#include <utility>
#include <vector>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>

#include "app/src/sources/gmail_source.hpp"
#include "app/src/sources/reveal.hpp"
#include "app/src/sources/source_events.hpp"
#include "app/src/store/state_db_store.hpp"

namespace zelto::sources {

// Held by shared pointer so that a posted stop can still use it after its SourcesTasks is gone.
// The mutex is needed because spawn adds entries on the caller's thread while stop empties the
// list on the strand.
struct SourcesTasks::Signals {
  std::mutex mutex;
  std::vector<std::shared_ptr<boost::asio::cancellation_signal>> signals;
};

SourcesTasks::SourcesTasks(boost::asio::any_io_executor executor)
    : strand_(boost::asio::make_strand(std::move(executor))), signals_(std::make_shared<Signals>()) {}

void SourcesTasks::spawn(boost::asio::awaitable<void> task) {
  auto signal = std::make_shared<boost::asio::cancellation_signal>();
  {
    std::lock_guard lock(signals_->mutex);
    signals_->signals.push_back(signal);
  }
  // The completion handler holds the signal, so the slot outlives the task's frame. A
  // cancelled wait ends the task with an exception, which ends nothing else.
  boost::asio::co_spawn(strand_, std::move(task),
                        boost::asio::bind_cancellation_slot(signal->slot(), [signal](std::exception_ptr) {}));
}

void SourcesTasks::stop() {
  // The signals are emitted on the tasks' own strand, as their waits require.
  boost::asio::post(strand_, [signals = signals_] {
    // The list is swapped out under the lock and the signals are emitted after its release, since
    // emitting can run handlers inline. A second stop finds only the tasks spawned since.
    std::vector<std::shared_ptr<boost::asio::cancellation_signal>> taken;
    {
      std::lock_guard lock(signals->mutex);
      taken.swap(signals->signals);
    }
    // Terminal is the cancellation type that a coroutine started by co_spawn accepts by default.
    for (const auto& signal : taken) signal->emit(boost::asio::cancellation_type::terminal);
  });
}

SourcesTasks& sources_tasks(SourcesApp& app) {
  // Creation takes no lock, so first calls must not run at the same time. Later callers get the
  // same object and with it the same strand.
  if (!app.tasks) app.tasks = std::make_shared<SourcesTasks>(app.executor);
  return *app.tasks;
}

email::RunnerSettings desktop_runner_settings() {
  using std::chrono::seconds;
  return email::RunnerSettings{.batch_size = 20,
                               .throttled_pace = seconds(8),
                               .min_pace = seconds(2),
                               .retry_base = seconds(1),
                               .retry_cap = seconds(64),
                               .retry_window = seconds(180)};
}

std::uint32_t configured_window(const SourcesApp& app) {
  return app.ingest_lookback_days ? app.ingest_lookback_days() : kl::kDefaultLookbackDays;
}

std::expected<std::shared_ptr<email::Mailbox>, std::string> build_gmail_mailbox(const SourcesApp& app) {
  // The mailbox is given the system clock even when app.clock is a different one.
  return build_gmail_mailbox(GmailSourceSettings{.cloud_auth_url = desktop_cloud_auth_url(app.env, app.resource_folder),
                                                 .push_topic = desktop_push_topic(app.env, app.resource_folder),
                                                 .keychain = app.keychain,
                                                 .clock = runner::system_clock()});
}

std::expected<void, std::string> sources_setup(std::shared_ptr<SourcesApp> app) {
  if (!app->state_db) return std::unexpected(std::string(kStateDbNotManaged));
  // This must come before the runner is created, and before the forwarder, which calls sleep on
  // the clock without a null test.
  if (!app->clock) app->clock = runner::system_clock();
  auto store = std::make_shared<store::StateDbStateStore>(app->state_db);
  // The runner's tasks share one strand of the runtime, as the tool's do.
  app->runner = runner::Runner::create(std::move(store), app->host, app->clock, desktop_runner_settings(),
                                       boost::asio::make_strand(app->executor));
  runner::PreSyncPoint point = app->pre_sync_point;
  if (!point) point = [](std::int64_t now) { return std::pair<bool, std::int64_t>(false, now); };
  // The handle is kept in the record beside the runner it was made for.
  app->schedule = runner::spawn_schedule(app->runner, kScheduleInterval, kScheduleWakePeriod, std::move(point),
                                         app->executor);
  // Each starter here subscribes to app.runner and does nothing when it is null, so these calls
  // must follow its creation.
  start_sources_event_forwarder(app);
  start_tray_feed(app);
  start_reveal_task(app);
  return {};
}

}  // namespace zelto::sources
