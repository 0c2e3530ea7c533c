/*
 * Follows the runner's list in two endless loops, one to the page and one to the tray. The
 * forwarder waits for a change before it reads the list, while the tray feed reads first and then
 * waits, so the tray is set at once. Neither loop has an exit of its own; a cancelled wait ends it
 * by exception.
 */
#include "app/src/sources/source_events.hpp"

#include <exception>
#include <optional>
#include <utility>


#include "app/src/kl/status_records.hpp"
#include "app/src/sources/reveal.hpp"
#include "kl/core/trace.hpp"

namespace zelto::sources {

lib::TrayActivity tray_activity(std::span<const runner::SourceState> sources) {
  for (const runner::SourceState& source : sources) {
    // The first running source decides alone: with a sync listed ahead of a first build, the
    // answer is syncing.
    if (!source.current) continue;
    const runner::Reason reason = source.current->reason;
    if (reason == runner::Reason::first_build || reason == runner::Reason::retry) return lib::TrayActivity::building;
    return lib::TrayActivity::syncing;
  }
  return lib::TrayActivity::idle;
}

bool tray_reveal_pending(store::StateDb& db) {
  auto value = store::kv_store_get(db, kPendingRevealKey);
  // The order matters: the read succeeded, a value exists and it is a bool, and only then is it
  // taken out.
  return value && *value && (*value)->is_bool() && (*value)->get_bool();
}

boost::asio::awaitable<void> sources_event_forwarder(std::shared_ptr<SourcesApp> app,
                                                     runner::SourcesReceiver receiver) {
  const auto log = ovik_kl::tracing_logger(kCommandsLogTarget);
  for (;;) {
    auto waiting = receiver.changed();
    co_await std::move(waiting);
    // With a pause of 250 ms, changes at 0, 100 and 200 ms lead to one event at about 250 ms.
    auto pause = app->clock->sleep(app->forwarder_pause);
    co_await std::move(pause);
    // Every change made during the pause is carried by this one event.
    const std::shared_ptr<const runner::SourceList> list = receiver.borrow_and_update();
    if (!app->events) continue;
    const boost::json::value payload(kl::sources_event_json(*list));
    if (auto sent = app->events->emit(kl::kSourcesEventName, payload); !sent) {
      log->debug("sources-event emit failed: {}", sent.error());
    }
  }
}

boost::asio::awaitable<void> tray_feed(std::shared_ptr<SourcesApp> app, runner::SourcesReceiver receiver) {
  // Empty at first, so the first pass differs from every activity and reads the flag.
  std::optional<lib::TrayActivity> kept;
  bool reveal_pending = false;
  for (;;) {
    const std::shared_ptr<const runner::SourceList> list = receiver.borrow_and_update();
    const lib::TrayActivity activity = tray_activity(*list);
    // While the activity stays the same, the flag already read is reused and the database is left
    // alone.
    if (kept != activity) {
      kept = activity;
      reveal_pending = app->state_db && tray_reveal_pending(*app->state_db);
    }
    if (app->tray) app->tray->apply_sources(activity, *list, reveal_pending);
    auto waiting = receiver.changed();
    co_await std::move(waiting);
  }
}

void start_sources_event_forwarder(const std::shared_ptr<SourcesApp>& app) {
  if (!app->runner) return;
  // The subscription is made here, before the task first runs.
  sources_tasks(*app).spawn(sources_event_forwarder(app, app->runner->subscribe()));
}

void start_tray_feed(const std::shared_ptr<SourcesApp>& app) {
  if (!app->runner) return;
  sources_tasks(*app).spawn(tray_feed(app, app->runner->subscribe()));
}

}  // namespace zelto::sources
