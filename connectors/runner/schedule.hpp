#pragma once
// Syncing without being asked: a task that wakes every wake period and starts a run for
// each idle source with a good credential whose turn has come (every interval, and once
// after the point shortly before the daily briefing), and the catch-up rule a
// registration asks whether the source is behind.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "connectors/runner/runner.hpp"

namespace zelto::runner {

/// Milliseconds since the epoch in; (due, point) out: the point by which every source
/// should have synced, and whether now is at or after it.
using PreSyncPoint = std::function<std::pair<bool, std::int64_t>(std::int64_t)>;

/// The catch-up interval of a registration.
inline constexpr std::int64_t kCatchUpAfterMs = 1'800'000;

/// Whether a registration should start a run at once: credential "ok" and either mail
/// waiting on the backlog, or a cursor and a last run that did not end cleanly more
/// recently than 30 minutes ago. An empty cursor counts as none.
bool should_catch_up(const Runner& runner, const SourceState& state);

/// One pass over the published sources; answers the new last sweep.
std::int64_t schedule_tick(Runner& runner, std::int64_t last_sweep, std::chrono::milliseconds interval,
                           const PreSyncPoint& pre_sync_point);

/// Runs the passes until `stop` is set (checked after every sleep).
boost::asio::awaitable<void> schedule_loop(std::shared_ptr<Runner> runner, std::chrono::milliseconds interval,
                                           std::chrono::milliseconds wake_period, PreSyncPoint pre_sync_point,
                                           std::shared_ptr<std::atomic<bool>> stop);

/// The running schedule; `stop` ends it after its current sleep.
class ScheduleHandle {
 public:
  explicit ScheduleHandle(std::shared_ptr<std::atomic<bool>> stop) : stop_(std::move(stop)) {}
  void stop() const { stop_->store(true); }

 private:
  std::shared_ptr<std::atomic<bool>> stop_;
};

ScheduleHandle spawn_schedule(std::shared_ptr<Runner> runner, std::chrono::milliseconds interval,
                              std::chrono::milliseconds wake_period, PreSyncPoint pre_sync_point,
                              const boost::asio::any_io_executor& executor);

}  // namespace zelto::runner
