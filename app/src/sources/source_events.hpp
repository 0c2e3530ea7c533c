#pragma once
// The two tasks that carry the runner's list of sources out of the runner: the
// page-event forwarder ("sources-event", changes gathered for a pause and the newest
// list sent) and the tray feed (what the runner is doing, applied to the tray after
// every change). Neither takes the runner's locks; each follows its own subscription.

#include <memory>
#include <span>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "app/src/lib/tray_status_sink.hpp"
#include "app/src/sources/sources_app.hpp"
#include "connectors/runner/runner.hpp"

namespace zelto::sources {

inline constexpr std::string_view kCommandsLogTarget = "app_lib::sources::commands";

/// Idle when no source has a run in flight; else by the first running source in list
/// order: building for a first build or a retry, syncing for any other reason.
lib::TrayActivity tray_activity(std::span<const runner::SourceState> sources);

/// Whether ("onboarding","pendingReveal") holds JSON true; false for anything else or a
/// failed read.
bool tray_reveal_pending(store::StateDb& db);

/// Sends nothing for the list as it stood at subscription; after each change it pauses
/// `app.forwarder_pause`, takes the newest list and emits "sources-event" with
/// {"sources": [...]}. A failed emit is logged at debug level as "sources-event emit
/// failed: <error>". Runs until the program ends.
boost::asio::awaitable<void> sources_event_forwarder(std::shared_ptr<SourcesApp> app,
                                                     runner::SourcesReceiver receiver);

/// Its first pass at once, then one after every change: works out the activity, reads
/// the pending-reveal flag afresh whenever the activity changed, and applies both with
/// the list to the tray.
boost::asio::awaitable<void> tray_feed(std::shared_ptr<SourcesApp> app, runner::SourcesReceiver receiver);

/// Each starter subscribes to `app.runner` and spawns its task detached on `app.executor`;
/// without a runner it starts nothing.
void start_sources_event_forwarder(const std::shared_ptr<SourcesApp>& app);
void start_tray_feed(const std::shared_ptr<SourcesApp>& app);

}  // namespace zelto::sources
