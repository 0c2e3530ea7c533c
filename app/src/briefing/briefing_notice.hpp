#pragma once
// The desktop program's two readers of the briefing schedule: the point shortly before
// the briefing by which the runner's schedule syncs every source, and the long-lived
// task that asks whether the briefing notification is due whenever a source changes
// and at least once a minute. Whether it is due, and showing it, is the check handed in
// at setup; this module only decides when to ask.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "connectors/runner/platform/clock.hpp"
#include "connectors/runner/runner.hpp"
#include "connectors/runner/schedule.hpp"
#include "connectors/runner/state_store.hpp"

namespace zelto::briefing {

/// How long before the briefing every source should have synced: 30 minutes.
inline constexpr std::int64_t kPreBriefingLeadMs = 1'800'000;

/// The notice task asks at least this often when no source changes.
inline constexpr std::chrono::milliseconds kBriefingCheckPeriod{60'000};

/// The schedule's point for `now_ms`: of today's and the next local day's briefing
/// (read afresh from `store`) minus 30 minutes, the later one that is not after now, as
/// (true, point); (false, 0) when neither is, or when now has no local date. The next
/// day's candidate covers a briefing before 00:30, whose point lies on the day before.
std::pair<bool, std::int64_t> briefing_pre_sync_point(runner::StateStore& store, std::int64_t now_ms);

/// `briefing_pre_sync_point` bound to `store`, as the runner's schedule calls it.
runner::PreSyncPoint briefing_pre_sync_point_over(std::shared_ptr<runner::StateStore> store);

/// Decides whether the briefing notification is due for the sources as they stand now
/// and shows it when it is; answers whether it showed (the task does not use it).
using BriefingNoticeCheck =
    std::function<bool(runner::StateStore& store, const runner::SourceList& sources, std::int64_t now_ms)>;

/// The notice task: `check` with the current source list and the clock's now at once,
/// then after every change of the list and after every `period` without one (a fresh
/// wait each pass). It ends at the first wake after the runner is gone. It must run on
/// an executor that serialises its handlers (a strand), since its two waits cancel each
/// other.
boost::asio::awaitable<void> briefing_notice_task(BriefingNoticeCheck check, runner::SourcesReceiver receiver,
                                                  std::weak_ptr<const runner::Runner> runner,
                                                  std::shared_ptr<runner::StateStore> store,
                                                  std::shared_ptr<const runner::Clock> clock,
                                                  std::chrono::milliseconds period = kBriefingCheckPeriod);

/// Subscribes to `runner` and starts `briefing_notice_task` on a strand of `executor`;
/// the task's handle is not kept.
void spawn_briefing_notice(const std::shared_ptr<runner::Runner>& runner, std::shared_ptr<runner::StateStore> store,
                           BriefingNoticeCheck check, const boost::asio::any_io_executor& executor,
                           std::shared_ptr<const runner::Clock> clock = runner::system_clock(),
                           std::chrono::milliseconds period = kBriefingCheckPeriod);

}  // namespace zelto::briefing
