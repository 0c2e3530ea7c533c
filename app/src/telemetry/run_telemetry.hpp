#pragma once
// What the telemetry client learns from the source runner: the sync job in flight (the
// first source with a current run) and one usage event per run that ended, followed by
// "first_build_finished" when that run was a first build that ended well. Runs that had
// ended before the task first saw their source send nothing.

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "app/src/telemetry/analytics.hpp"
#include "app/src/telemetry/app_event.hpp"
#include "app/src/telemetry/telemetry_context.hpp"
#include "connectors/runner/runner.hpp"

namespace zelto::telemetry {

/// Per source id: the run id of its last finished run when it has one, else none.
using FinishedRunMemory = std::map<std::string, std::optional<std::string>, std::less<>>;

/// The job of `source`'s current run (which must be present): (kind ":" reason, the
/// run's phase when present and not empty, else its stage).
std::pair<std::string, std::string> running_job_of(const runner::SourceState& source);

/// The job of the first source, in list order, with a current run; none when no run is
/// in flight.
std::optional<std::pair<std::string, std::string>> running_job_in(const runner::SourceList& sources);

/// The events of the runs in `sources` that finished since `memory` was last updated,
/// in list order; updates `memory`. A source seen for the first time only fills it.
std::vector<AppEvent> finished_run_events(const runner::SourceList& sources, FinishedRunMemory& memory);

/// The task that follows the runner's list: for the list at once and after every change,
/// the job context of `context` and the finished runs' events to `analytics`. It ends
/// at the first wake after the runner is gone.
boost::asio::awaitable<void> telemetry_sources_task(runner::SourcesReceiver receiver,
                                                   std::weak_ptr<const runner::Runner> runner,
                                                   std::shared_ptr<TelemetryContext> context,
                                                   AnalyticsClient& analytics);

}  // namespace zelto::telemetry
