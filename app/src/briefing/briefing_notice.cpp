/*
 * Turns the stored briefing schedule into a sync point for the runner and runs the loop that
 * triggers the notification check. The point is computed on demand from a given time, while the
 * loop is a coroutine woken by a source change or by its clock. Both work on the same state store,
 * but neither calls the other. The loop holds the runner only weakly, so the runner's lifetime
 * decides when it ends.
 */
#include "app/src/briefing/briefing_notice.hpp"

#include <optional>
#include <variant>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/strand.hpp>

#include "app/src/briefing/briefing_schedule.hpp"
#include "kl/js/date.hpp"

namespace zelto::briefing {

namespace {

// A candidate point of `date`: its briefing minus the lead, when the day has one.
std::optional<std::int64_t> candidate_point(const BriefingSchedule& schedule, const ovik_kl::js::CivilDate& date) {
  const std::optional<std::int64_t> instant = briefing_time_on(schedule, date);
  if (!instant) return std::nullopt;
  return *instant - kPreBriefingLeadMs;
}

}  // namespace

std::pair<bool, std::int64_t> briefing_pre_sync_point(runner::StateStore& store, std::int64_t now_ms) {
  const BriefingSchedule schedule = load_briefing_schedule(store);
  const std::optional<ovik_kl::js::CivilDate> today = local_date_of(now_ms);
  if (!today) return {false, 0};
  // Stepping by calendar day rolls over month ends (31 January gives 1 February) and, unlike
  // adding 24 hours to now, still lands on the next date when a clock change makes the day 25
  // hours long.
  const ovik_kl::js::CivilDate next =
      ovik_kl::js::civil_from_days(ovik_kl::js::days_from_civil(today->year, today->month, today->day) + 1);
  std::optional<std::int64_t> due;
  // With a briefing at 08:00 the points are 07:30: at 07:45 today's is taken, at 07:00 neither has
  // passed. With one at 00:10 both points have passed at 23:50, and the later, 23:40 today, wins.
  for (const auto& candidate : {candidate_point(schedule, *today), candidate_point(schedule, next)}) {
    if (candidate && *candidate <= now_ms && (!due || *candidate > *due)) due = candidate;
  }
  if (!due) return {false, 0};
  return {true, *due};
}

runner::PreSyncPoint briefing_pre_sync_point_over(std::shared_ptr<runner::StateStore> store) {
  // The closure shares ownership of the store, so the store lives as long as the returned function
  // does.
  return [store = std::move(store)](std::int64_t now_ms) { return briefing_pre_sync_point(*store, now_ms); };
}

boost::asio::awaitable<void> briefing_notice_task(BriefingNoticeCheck check, runner::SourcesReceiver receiver,
                                                  std::weak_ptr<const runner::Runner> runner,
                                                  std::shared_ptr<runner::StateStore> store,
                                                  std::shared_ptr<const runner::Clock> clock,
                                                  std::chrono::milliseconds period) {
  using namespace boost::asio::experimental::awaitable_operators;
  for (;;) {
    const std::shared_ptr<const runner::SourceList> current = receiver.borrow_and_update();
    // A null list becomes an empty one, so the check still runs.
    const runner::SourceList sources = current ? *current : runner::SourceList{};
    check(*store, sources, clock->now_ms());
    // Whichever comes first: the next change, or a whole period without one. Each
    // awaitable is built in its own statement (GCC 12 destroys a co_await expression's
    // temporaries twice).
    auto changed = receiver.changed();
    auto waited = clock->sleep(period);
    auto first = std::move(changed) || std::move(waited);
    co_await std::move(first);
    // Tested between the wait and the next check, so a wake that finds the runner gone asks
    // nothing more.
    if (runner.expired()) co_return;
  }
}

void spawn_briefing_notice(const std::shared_ptr<runner::Runner>& runner, std::shared_ptr<runner::StateStore> store,
                           BriefingNoticeCheck check, const boost::asio::any_io_executor& executor,
                           std::shared_ptr<const runner::Clock> clock, std::chrono::milliseconds period) {
  auto strand = boost::asio::make_strand(executor);
  // A shared pointer here would keep the runner alive through its own task, and the loop would
  // never end.
  auto task = briefing_notice_task(std::move(check), runner->subscribe(), std::weak_ptr<const runner::Runner>(runner),
                                   std::move(store), std::move(clock), period);
  boost::asio::co_spawn(strand, std::move(task), boost::asio::detached);
}

}  // namespace zelto::briefing
