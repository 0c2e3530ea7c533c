/*
 * Decides when sources sync unasked. The loop sleeps, checks the stop flag and hands the last
 * sweep time to a pass, which answers the value for the next one. A pass works on a snapshot of
 * the published states and starts runs through the runner; it keeps nothing between calls.
 */
#include "connectors/runner/schedule.hpp"

#include <limits>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <fmt/format.h>

#include "kl/core/trace.hpp"

namespace zelto::runner {

namespace {

// The clock may go back, so time differences saturate instead of wrapping.
std::int64_t schedule_elapsed_ms(std::int64_t now, std::int64_t since) {
  std::int64_t difference = 0;
  if (__builtin_sub_overflow(now, since, &difference)) {
    return now > since ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
  }
  return difference;
}

bool has_cursor(const SourceState& state) { return state.cursor && !state.cursor->empty(); }

}  // namespace

// The backlog is asked before the cursor, so waiting mail counts even for a source with no cursor.
// With a cursor, a missing last run, one without an end or one with messages left means behind.
bool should_catch_up(const Runner& runner, const SourceState& state) {
  if (state.credential.state != "ok") return false;
  if (has_backlog(runner.store(), state.id)) return true;
  if (!has_cursor(state)) return false;
  if (state.last && state.last->counts.left == 0 && state.last->ended_at) {
    // Compared as text, so both times need the same fixed-width form. At 12:00 the threshold is
    // 11:30: an end at 11:45 or exactly 11:30 is recent enough, 11:29 is not.
    const std::int64_t threshold = schedule_elapsed_ms(runner.clock().now_ms(), kCatchUpAfterMs);
    return *state.last->ended_at < iso_time_from_ms(threshold);
  }
  return true;
}

std::int64_t schedule_tick(Runner& runner, std::int64_t last_sweep, std::chrono::milliseconds interval,
                           const PreSyncPoint& pre_sync_point) {
  const std::int64_t now = runner.clock().now_ms();
  const auto [due, point] = pre_sync_point ? pre_sync_point(now) : std::pair<bool, std::int64_t>{false, 1000};
  const std::int64_t interval_ms = interval.count();
  const std::int64_t elapsed = schedule_elapsed_ms(now, last_sweep);
  const bool sweep_due = elapsed >= interval_ms;
  const std::string point_text = iso_time_from_ms(point);

  for (const SourceState& state : runner.sources_snapshot()) {
    if (state.current || state.credential.state != "ok") continue;
    if (due) {
      // Between sweeps the point earns one run per source. With the point at 06:50, a last run
      // started at 06:20 lets a new one start, one started at 06:50 or later does not.
      if (!sweep_due && state.last && !(state.last->started_at < point_text)) continue;
    } else if (!sweep_due) {
      continue;
    }
    if (!has_cursor(state) && !has_backlog(runner.store(), state.id)) continue;
    auto started = runner.start_run(state.id, Reason::schedule, {});
    // A refused start is logged and the pass goes on to the next source.
    if (!started) {
      ovik_kl::tracing_logger(kScheduleLogTarget)
          ->warn("{}: the scheduled run did not start: {}", state.id, started.error());
    }
  }
  // Runs started for the point alone leave the sweep time unmoved. A late sweep takes the current
  // time, so several missed intervals give one sweep, not several.
  return sweep_due ? now : last_sweep;
}

boost::asio::awaitable<void> schedule_loop(std::shared_ptr<Runner> runner, std::chrono::milliseconds interval,
                                           std::chrono::milliseconds wake_period, PreSyncPoint pre_sync_point,
                                           std::shared_ptr<std::atomic<bool>> stop) {
  // Counting from now puts the first sweep a full interval after the start.
  std::int64_t last_sweep = runner->clock().now_ms();
  while (!stop->load()) {
    co_await runner->clock().sleep(wake_period);
    if (stop->load()) break;
    last_sweep = schedule_tick(*runner, last_sweep, interval, pre_sync_point);
  }
}

ScheduleHandle spawn_schedule(std::shared_ptr<Runner> runner, std::chrono::milliseconds interval,
                              std::chrono::milliseconds wake_period, PreSyncPoint pre_sync_point,
                              const boost::asio::any_io_executor& executor) {
  auto stop = std::make_shared<std::atomic<bool>>(false);
  boost::asio::co_spawn(executor,
                        schedule_loop(std::move(runner), interval, wake_period, std::move(pre_sync_point), stop),
                        boost::asio::detached);
  // The handle shares the flag with the loop; dropping the handle without calling stop leaves the
  // loop running.
  return ScheduleHandle(stop);
}

}  // namespace zelto::runner
