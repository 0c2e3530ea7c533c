/*
 * Drives coroutine helpers through short, self-contained contexts: a runner that works through
 * items with as many lanes as there are AI slots, and waits that end on a raised stop, a
 * notification or a deadline. The runner tests check when tasks start, finish, fault or are
 * cancelled. The wait tests first make sources ready and then check which outcome is reported, so
 * that no ready source is starved and no wake is lost or told twice. Two smaller tests cover
 * keeping the latest stage error and adding tallies to a report.
 */
#include "kl/d2/read/batching.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/system/system_error.hpp>

#include "kl/ai/slot.hpp"
#include "kl/core/fsl/log.hpp"

namespace ovik_kl::d2 {
namespace {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

// Runs one coroutine to its end on a context of its own. `run()` returns only when no work is
// left, so `get()` finds the future ready; it gives the answer or rethrows the coroutine's
// exception, which the fault test relies on.
template <class T>
T run_on_fresh_context(asio::awaitable<T> task) {
  asio::io_context context;
  auto future = asio::co_spawn(context, std::move(task), asio::use_future);
  context.run();
  return future.get();
}

asio::awaitable<int> answer_after(int value, std::chrono::milliseconds delay) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  timer.expires_after(delay);
  co_await timer.async_wait(asio::use_awaitable);
  co_return value;
}

// Notes its index before it may throw, so `finished` also lists the faulting item. The tasks run
// on a single-threaded context, so the shared vector needs no lock.
asio::awaitable<int> fail_after(std::chrono::milliseconds delay, std::vector<int>& finished, int index) {
  co_await answer_after(0, delay);
  finished.push_back(index);
  if (index == 0) throw InternalFault("an item's own fault");
  co_return index;
}

// With an empty list the maker must not be called at all, so `made` stays 0 and the answer is
// empty.
TEST(BoundedRunner, NoItemsMakesNoTask) {
  std::vector<int> items;
  int made = 0;
  auto maker = [&made](std::size_t, const int& item) {
    ++made;
    return answer_after(item, std::chrono::milliseconds(0));
  };
  EXPECT_TRUE(run_on_fresh_context(run_bounded(items, maker)).empty());
  EXPECT_EQ(made, 0);
}

TEST(BoundedRunner, AFaultEndsTheRunOnceTheTasksUnderWayFinished) {
  // The first item faults first; the second is under way (at least two slots) or not yet
  // started (one slot), and nothing starts after the fault.
  std::vector<int> items{0, 1, 2, 3, 4, 5};
  std::vector<int> finished;
  auto maker = [&finished](std::size_t index, const int&) {
    // Item 0 ends after 1 ms and the others after 20 ms, so the fault comes while the other
    // started tasks are still waiting.
    return fail_after(std::chrono::milliseconds(index == 0 ? 1 : 20), finished, static_cast<int>(index));
  };
  try {
    run_on_fresh_context(run_bounded(items, maker));
    FAIL() << "the fault was swallowed";
  } catch (const InternalFault& fault) {
    EXPECT_STREQ(fault.what(), "an item's own fault");
  }
  EXPECT_EQ(finished.front(), 0);
  // With three slots, items 0, 1 and 2 start; 0 faults, 1 and 2 still finish, and 3 to 5 never
  // start, so the size is 3. Eight slots give 6, the item count, and a slot count of 0 is taken as
  // one lane.
  EXPECT_EQ(finished.size(), std::min<std::size_t>(items.size(), std::max<std::uint32_t>(1, ai::ai_slot_count())));
}

// Spins for a moment between waiting points; another task running at the same time on
// another thread would find the flag set.
asio::awaitable<int> take_turns(std::atomic<bool>& inside, std::atomic<bool>& overlapped, int item) {
  auto executor = co_await asio::this_coro::executor;
  for (int turn = 0; turn < 3; ++turn) {
    // `exchange` sets the flag and gives its old value in one step, so two tasks entering at once
    // cannot both read false. The flag is cleared before the `post`, since other tasks may well
    // run while this one is suspended.
    if (inside.exchange(true)) overlapped = true;
    const auto until = Clock::now() + std::chrono::microseconds(300);
    while (Clock::now() < until) {
    }
    inside = false;
    co_await asio::post(executor, asio::use_awaitable);
  }
  co_return item;
}

// Four pool threads would let lanes run side by side if the runner did not serialize them. The
// answers must also come back in the order of the items, whichever lane finished first.
TEST(BoundedRunner, TasksTakeTurnsEvenOnAThreadPool) {
  std::vector<int> items{1, 2, 3, 4, 5, 6, 7, 8};
  std::atomic<bool> inside{false}, overlapped{false};
  auto maker = [&](std::size_t, const int& item) { return take_turns(inside, overlapped, item); };
  asio::thread_pool pool(4);
  auto answers = asio::co_spawn(pool, run_bounded(items, maker), asio::use_future);
  EXPECT_EQ(answers.get(), items);
  pool.join();
  EXPECT_FALSE(overlapped.load());
}

// Each item waits for good unless cancelled; it counts its start and its end.
asio::awaitable<int> wait_for_good(std::size_t& started, std::size_t& ended) {
  ++started;
  // The timer cannot fire within the test, so cancellation is the way out of this wait.
  asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::hours(24));
  try {
    co_await timer.async_wait(asio::use_awaitable);
  } catch (...) {
    // The end is counted before the exception goes on, and it must go on for the runner to see
    // that the task was cancelled.
    ++ended;
    throw;
  }
  co_return 0;
}

// The run's own cancellation, as a task set or a parallel wait gives it: every lane under
// way is cancelled, no further item starts, and the run ends only once every task ended.
// The context is polled until nothing is left to run, so a run deaf to its cancellation
// shows as one that never ended.
TEST(BoundedRunner, CancellingTheRunCancelsEveryLaneAndStartsNoFurtherItem) {
  std::vector<int> items(10, 0);
  std::size_t started = 0;
  std::size_t ended = 0;
  auto maker = [&](std::size_t, const int&) { return wait_for_good(started, ended); };
  asio::io_context context;
  asio::cancellation_signal cancel;
  // Two levels of emptiness: no value means the run has not ended, while a value holding a null
  // pointer means it ended without an exception.
  std::optional<std::exception_ptr> run_end;
  std::size_t ended_when_the_run_ended = 0;
  asio::co_spawn(context, run_bounded(items, maker),
                 asio::bind_cancellation_slot(cancel.slot(), [&](std::exception_ptr fault, std::vector<int>) {
                   run_end = fault;
                   // The count is taken at the moment of completion. Read later, it could hide a
                   // run that ended before its tasks did.
                   ended_when_the_run_ended = ended;
                 }));
  // `poll` runs what is ready without blocking, so this stops once every lane sits in its timer.
  // Those timers are outstanding work that keeps the context from stopping, so the second loop
  // needs no `restart()`.
  while (context.poll() > 0) {
  }
  const std::size_t lanes = std::min<std::size_t>(items.size(), std::max<std::uint32_t>(1, ai::ai_slot_count()));
  ASSERT_EQ(started, lanes);
  ASSERT_FALSE(run_end);

  // Coroutines started with `co_spawn` react by default to terminal cancellation and not to the
  // weaker kinds, so the type matters here.
  cancel.emit(asio::cancellation_type::terminal);
  while (context.poll() > 0) {
  }
  ASSERT_TRUE(run_end) << "the run never ended";
  ASSERT_TRUE(*run_end);
  try {
    std::rethrow_exception(*run_end);
  } catch (const boost::system::system_error& error) {
    EXPECT_EQ(error.code(), asio::error::operation_aborted);
  } catch (...) {
    ADD_FAILURE() << "the run ended in another exception";
  }
  EXPECT_EQ(started, lanes);
  EXPECT_EQ(ended_when_the_run_ended, lanes);
}

// Each call answers the text of the error it was given, but the second error replaces the first in
// the slot. Taking the error empties the slot.
TEST(StageErrorSlot, KeepsOnlyTheLatestErrorAndAnswersEachText) {
  StageErrorSlot slot;
  EXPECT_EQ(set_stage_outcome(slot, core::GateError::rejected("missing _key")), "FSL write rejected: missing _key");
  auto ledger_error = core::GateError{core::fsl::FslError::read_only("/tmp/kl/fsl.jsonl")};
  const std::string ledger_text = ledger_error.display();
  EXPECT_EQ(set_stage_outcome(slot, ledger_error), ledger_text);
  EXPECT_EQ(ledger_text,
            "FslLog: /tmp/kl/fsl.jsonl is open read-only; writes go through the process that holds the lock");
  std::optional<core::GateError> kept = slot.take();
  ASSERT_TRUE(kept.has_value());
  EXPECT_EQ(kept->display(), ledger_text);
  EXPECT_FALSE(slot.holds());
}

// Counts are summed and adopted entries appended in order, with repeated names kept: "apollo" ends
// up three times. The answered calls go 5 + 2 + 1 = 8. `programs` and `suggestions_considered`
// stay at 2 and 9, and the handed-back word shows up nowhere in the expected report.
TEST(AbsorbTally, AddsCountsAndAdoptedEntriesAndDropsHandedBackWords) {
  TermPassReport report;
  report.adopted = {{"apollo", "a"}};
  report.answered_calls = 5;
  report.programs = 2;
  report.suggestions_considered = 9;

  TermPassReport unchanged = report;
  absorb_tally(report, TermJudgeTally{});
  EXPECT_EQ(report, unchanged);

  TermJudgeTally first;
  first.adopted = {{"apollo", "b"}, {"zephyr", "c"}};
  MailboxTermCandidate handed_back;
  handed_back.wording = "Orbit";
  first.handed_back.push_back(handed_back);
  first.asked = 1;
  first.dropped = 2;
  first.waiting = 3;
  first.folded = 4;
  first.suggestions_dropped = 5;
  first.answered_calls = 2;
  first.failed_calls = 1;
  absorb_tally(report, std::move(first));
  TermJudgeTally second;
  second.adopted = {{"apollo", "d"}};
  second.answered_calls = 1;
  absorb_tally(report, std::move(second));

  TermPassReport expected = unchanged;
  expected.adopted = {{"apollo", "a"}, {"apollo", "b"}, {"zephyr", "c"}, {"apollo", "d"}};
  expected.asked = 1;
  expected.dropped = 2;
  expected.waiting = 3;
  expected.folded = 4;
  expected.suggestions_dropped = 5;
  expected.answered_calls = 8;
  expected.failed_calls = 1;
  EXPECT_EQ(report, expected);
}

TEST(FairWaits, BothReadySourcesEachWinSometimes) {
  engine::WatchSender stop;
  stop.raise();
  engine::EventCount wake;
  // The epoch is read before the advance, so each wait given `seen` finds a notification already
  // there. The raised stop and the passed deadline are ready too, which leaves the choice to the
  // start position alone.
  const std::uint64_t seen = wake.epoch();
  wake.advance();
  const auto due = Clock::now();

  std::map<WaitOutcome, int> two_way, three_way;
  asio::io_context context;
  auto waits = [&]() -> asio::awaitable<void> {
    for (int i = 0; i < 200; ++i) {
      ++two_way[co_await wait_changed_or_notified(stop.subscribe(), wake, seen)];
      ++three_way[co_await wait_changed_notified_or_timer(stop.subscribe(), wake, seen, due)];
    }
  };
  auto done = asio::co_spawn(context, waits(), asio::use_future);
  context.run();
  done.get();

  // The exact sizes also rule out an unexpected outcome such as `closed`.
  EXPECT_EQ(two_way.size(), 2u);
  EXPECT_GT(two_way[WaitOutcome::changed], 0);
  EXPECT_GT(two_way[WaitOutcome::notified], 0);
  EXPECT_EQ(three_way.size(), 3u);
  EXPECT_GT(three_way[WaitOutcome::elapsed], 0);
}

TEST(FairWaits, ASeededStartDecidesBetweenTwoReadySources) {
  engine::WatchSender stop;
  stop.raise();
  engine::EventCount wake;
  const std::uint64_t seen = wake.epoch();
  wake.advance();

  auto outcomes_of = [&](std::uint32_t seed) {
    // The source is built anew in each call, so equal seeds must repeat the same four outcomes.
    // Sixteen seeds give 64 outcomes, among which both sources must appear.
    WaitStartSource start = seeded_wait_start(seed);
    std::vector<WaitOutcome> outcomes;
    for (int i = 0; i < 4; ++i) {
      outcomes.push_back(run_on_fresh_context(wait_changed_or_notified(stop.subscribe(), wake, seen, start)));
    }
    return outcomes;
  };
  std::map<WaitOutcome, int> across_seeds;
  for (std::uint32_t seed = 1; seed <= 16; ++seed) {
    const std::vector<WaitOutcome> first = outcomes_of(seed);
    EXPECT_EQ(outcomes_of(seed), first) << seed;
    for (WaitOutcome outcome : first) ++across_seeds[outcome];
  }
  EXPECT_EQ(across_seeds.size(), 2u);
  EXPECT_GT(across_seeds[WaitOutcome::changed], 0);
  EXPECT_GT(across_seeds[WaitOutcome::notified], 0);

  // A start source that always looks at the notification first picks it; one that
  // starts at the watch picks the watch.
  auto fixed = [](std::size_t at) { return WaitStartSource([at](std::size_t) { return at; }); };
  EXPECT_EQ(run_on_fresh_context(wait_changed_or_notified(stop.subscribe(), wake, seen, fixed(0))),
            WaitOutcome::changed);
  EXPECT_EQ(run_on_fresh_context(wait_changed_or_notified(stop.subscribe(), wake, seen, fixed(1))),
            WaitOutcome::notified);
  EXPECT_EQ(run_on_fresh_context(
                wait_changed_notified_or_timer(stop.subscribe(), wake, seen, Clock::now(), fixed(2))),
            WaitOutcome::elapsed);
}

// The wait compares the current epoch with the caller's `seen` instead of listening only for later
// wakes. In the second wait the deadline is an hour away, so the timer cannot be what ended it.
TEST(FairWaits, AWakeBeforeTheWaitIsNotLost) {
  engine::WatchSender stop;
  engine::EventCount wake;
  const std::uint64_t seen = wake.epoch();
  wake.advance();  // between the caller's look at its state and its wait
  EXPECT_EQ(run_on_fresh_context(wait_changed_or_notified(stop.subscribe(), wake, seen)), WaitOutcome::notified);
  EXPECT_EQ(run_on_fresh_context(wait_changed_notified_or_timer(stop.subscribe(), wake, seen, Clock::now() + std::chrono::hours(1))),
            WaitOutcome::notified);
}

TEST(FairWaits, ANotificationReportedOnceIsNotReportedAgain) {
  engine::WatchSender stop;
  engine::EventCount wake;
  std::uint64_t seen = wake.epoch();
  wake.advance();
  // Looked at first, the notification is taken; the caller then waits past its epoch.
  auto notification_first = WaitStartSource([](std::size_t) { return std::size_t{1}; });
  EXPECT_EQ(run_on_fresh_context(wait_changed_or_notified(stop.subscribe(), wake, seen, notification_first)),
            WaitOutcome::notified);
  // Moving `seen` up to the current epoch marks the notification as handled. The notification is
  // still looked at first, yet the raised stop must win; with the old `seen` the same wake would
  // be reported again.
  seen = wake.epoch();
  stop.raise();
  EXPECT_EQ(run_on_fresh_context(wait_changed_or_notified(stop.subscribe(), wake, seen, notification_first)),
            WaitOutcome::changed);
  EXPECT_EQ(run_on_fresh_context(
                wait_changed_notified_or_timer(stop.subscribe(), wake, seen, Clock::now() + std::chrono::hours(1),
                                               notification_first)),
            WaitOutcome::changed);
}

// Calls `later` after `delay`, while `wait` is suspended. An awaitable does not start until it is
// awaited, so the timer is armed before the wait first looks at its sources. The timer lives in
// this coroutine's frame and so lasts as long as the wait.
asio::awaitable<WaitOutcome> wait_while(std::chrono::milliseconds delay, std::function<void()> later,
                                        asio::awaitable<WaitOutcome> wait) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  timer.expires_after(delay);
  timer.async_wait([later = std::move(later)](const boost::system::error_code&) { later(); });
  co_return co_await std::move(wait);
}

// Nothing is ready when these waits begin, so each must suspend and be woken by its one event: a
// raise, a close, an advance or the deadline. Closing without raising is told apart as `closed`.
TEST(FairWaits, EachSourceEndsAWaitThatFoundNothingReady) {
  const auto soon = std::chrono::milliseconds(5);
  {
    engine::WatchSender stop;
    engine::EventCount wake;
    std::function<void()> raise = [&stop] { stop.raise(); };
    EXPECT_EQ(run_on_fresh_context(wait_while(soon, raise, wait_changed_or_notified(stop.subscribe(), wake, wake.epoch()))),
              WaitOutcome::changed);
  }
  {
    engine::WatchSender stop;
    engine::EventCount wake;
    std::function<void()> close = [&stop] { stop.close(); };
    EXPECT_EQ(run_on_fresh_context(wait_while(soon, close, wait_changed_or_notified(stop.subscribe(), wake, wake.epoch()))),
              WaitOutcome::closed);
  }
  {
    engine::WatchSender stop;
    engine::EventCount wake;
    std::function<void()> advance = [&wake] { wake.advance(); };
    auto far = Clock::now() + std::chrono::hours(1);
    EXPECT_EQ(run_on_fresh_context(
                  wait_while(soon, advance, wait_changed_notified_or_timer(stop.subscribe(), wake, wake.epoch(), far))),
              WaitOutcome::notified);
  }
  {
    engine::WatchSender stop;
    engine::EventCount wake;
    auto due = Clock::now() + soon;
    EXPECT_EQ(run_on_fresh_context(wait_changed_notified_or_timer(stop.subscribe(), wake, wake.epoch(), due)),
              WaitOutcome::elapsed);
  }
}

}  // namespace
}  // namespace ovik_kl::d2
