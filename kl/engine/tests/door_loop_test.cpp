// The door loop on real Asio timers and a real engine: which deadline it waits for, what
// each one starts, how it ends, and the early read's report and failure record. The
// read and the pass's phases are fakes that note what ran.

#include "kl/d2/follow_up/door_loop.hpp"

#include <any>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <exception>
#include <expected>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "kl/ai/tests/support/scripted_client.hpp"
#include "kl/core/tests/support/log_capture.hpp"
#include "kl/engine/engine.hpp"
#include "kl/engine/tests/support/test_engine.hpp"
#include "kl/js/regex.hpp"
#include "kl/js/utf16.hpp"

namespace ovik_kl::d2 {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

constexpr std::uint64_t kNever = 3'600'000;  // an hour: a deadline no test reaches
// An upper bound for one wait, reached only when the awaited event fails to come. A passing test
// moves on as soon as it is notified.
constexpr std::chrono::seconds kPatience{20};

/// What the fake phases ran, in order.
class Events {
 public:
  // Called from the loop's io thread while the test thread waits. The lock is released before
  // notifying, so a woken waiter can take it at once.
  void add(std::string event) {
    {
      std::lock_guard lock(mutex_);
      events_.push_back(std::move(event));
    }
    changed_.notify_all();
  }
  // The count is a minimum and is checked before sleeping, so events added earlier are not missed.
  // False means the patience ran out.
  bool wait_for(std::size_t count) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, kPatience, [&] { return events_.size() >= count; });
  }
  // Returns a copy, so the test can compare it without holding the lock.
  std::vector<std::string> all() const {
    std::lock_guard lock(mutex_);
    return events_;
  }

 private:
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> events_;
};

// Arguments are taken by value because the coroutine frame must own them: the body runs only when
// awaited, after the caller's temporaries may be gone.
asio::awaitable<std::expected<ReadOutcome, std::string>> fake_read(std::shared_ptr<Events> events,
                                                                   std::vector<std::uint64_t> remaining,
                                                                   std::optional<std::string> failure,
                                                                   ReadProgress progress) {
  events->add("read");
  for (std::uint64_t count : remaining) progress(count);
  // Failure comes after all progress has been reported, so a failed read has already announced how
  // much mail it had.
  if (failure) co_return std::unexpected(*failure);
  co_return ReadOutcome{};
}

// The callbacks share ownership of the event list, so it lives as long as any of them does. A read
// leaves "read" and a pass over mail leaves "read" then "map", which is how the tests tell an
// early read from a full pass.
std::shared_ptr<FollowUpOperations> fake_operations(std::shared_ptr<Events> events,
                                                    std::optional<std::string> read_failure = std::nullopt) {
  auto operations = std::make_shared<FollowUpOperations>();
  operations->start_read = [events, read_failure](std::shared_ptr<engine::EngineLock>, ai::WorkerConfig,
                                                  ReadProgress progress) {
    return fake_read(events, {12, 9, 3}, read_failure, std::move(progress));
  };
  operations->ground_map_pass = [events](core::KlRuntime&) -> std::expected<void, std::string> {
    events->add("map");
    return {};
  };
  return operations;
}

// The text carries no prefix here; the recorded failure is expected to add "Error: " and the name
// of the search.
asio::awaitable<std::expected<std::any, std::string>> backfill_that_fails() {
  co_return std::unexpected(std::string("the index is gone"));
}

/// An engine opened on a temp ledger with a model attached and the door as its hook.
struct LoopEngine : engine::testing::TestEngine {
  std::shared_ptr<Events> events = std::make_shared<Events>();

  explicit LoopEngine(FollowUpTimers timers)
      : TestEngine(engine::testing::TestEngineOptions()
                       .with_model(std::make_shared<ai::testing::ScriptedClient>())
                       .with_timers(timers)
                       .at(js::EpochMs{1714564800000})) {}

  // An open run arms the run-idle deadline besides the idle one; with a closed run only the idle
  // one counts.
  void ingest(bool run_open) { ingest_one_mail(run_open); }
};

/// The loop on its own io thread, ended by its own stop signal.
class RunningLoop {
 public:
  // The coroutine is spawned before the thread starts, because an io context with no work returns
  // from run at once. The thread then ends by itself when the loop does.
  RunningLoop(LoopEngine& opened, std::shared_ptr<const FollowUpOperations> operations) {
    ended_ = asio::co_spawn(io_, door_loop(opened.engine, opened.door, std::move(operations), stop_.subscribe()),
                            asio::use_future);
    thread_ = std::thread([this] { io_.run(); });
  }
  // Covers tests that return early on a failed ASSERT, which would otherwise destroy a joinable
  // thread.
  ~RunningLoop() { finish(); }

  /// Raises the stop signal and waits for the loop to end; rethrows what escaped it.
  void finish() {
    // Makes a second call harmless: after the first join the thread is no longer joinable, and the
    // future, which can be read only once, is not touched again.
    if (!thread_.joinable()) return;
    stop_.raise();
    thread_.join();
    ended_.get();
  }

 private:
  // Declared before the future and the thread, so the context is destroyed after them.
  asio::io_context io_;
  engine::WatchSender stop_;
  std::future<void> ended_;
  std::thread thread_;
};

// The id must have the shape of a random UUID: the third group starts with 4 and the fourth with
// 8, 9, a or b. The anchors rule out extra text, and the duration has exactly one decimal, as in
// "0.0s".
const js::Regex kEarlyReadLine(
    "^d2 follow-up d2-read-[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}: read while the run "
    "was open: 12 mails, [0-9]+\\.[0-9]s$");

TEST(DoorLoop, TheIdleDeadlineOfAnOpenRunStartsAnEarlyReadAlone) {
  LoopEngine opened({.idle_ms = 20, .run_idle_ms = kNever});
  opened.ingest(/*run_open=*/true);
  ovik_kl::testing::LogCapture log("ovik_kl::d2::ingest_door");
  // The epoch is taken before the loop starts. Taken later, the read could already have settled
  // and the wait would look for a second settling that never comes.
  const std::uint64_t settled = opened.door->settled().epoch();
  RunningLoop loop(opened, fake_operations(opened.events));
  ASSERT_TRUE(opened.door->settled().wait_past(settled, kPatience));
  // The loop is stopped before anything is checked, so no later event can slip in between the
  // assertions.
  loop.finish();

  EXPECT_EQ(opened.events->all(), std::vector<std::string>{"read"});
  std::vector<std::string> lines;
  for (const auto& line : log.lines()) lines.push_back(line.text);
  ASSERT_EQ(lines.size(), 1u);
  // The read reported 12, 9 and 3 mails left: it had 12 to read.
  EXPECT_TRUE(kEarlyReadLine.is_match(lines[0])) << lines[0];
  DoorState state = opened.door->state();
  // An early read does not pay off the work: the mail stays queued for the full pass. Its own
  // deadline is used up, while the run-idle one, an hour away, stays armed.
  EXPECT_TRUE(state.queued);
  EXPECT_TRUE(state.run_open);
  EXPECT_FALSE(state.running);
  EXPECT_FALSE(state.idle_at.has_value());
  EXPECT_TRUE(state.run_idle_at.has_value());
  EXPECT_EQ(state.passes_ahead, 0u);
  FollowUpStatus status = opened.door->door_status();
  EXPECT_EQ(status.phase, FollowUpPhase::queued);
  EXPECT_FALSE(status.failure.has_value());
}

TEST(DoorLoop, TheRunIdleDeadlineStartsAFullPass) {
  // Only the run-idle deadline is within reach, so whatever runs was started by it. The pass does
  // its own read before the map and clears the queue.
  LoopEngine opened({.idle_ms = kNever, .run_idle_ms = 20});
  opened.ingest(/*run_open=*/true);
  const std::uint64_t settled = opened.door->settled().epoch();
  RunningLoop loop(opened, fake_operations(opened.events));
  ASSERT_TRUE(opened.door->settled().wait_past(settled, kPatience));
  loop.finish();

  EXPECT_EQ(opened.events->all(), (std::vector<std::string>{"read", "map"}));
  EXPECT_FALSE(opened.door->state().queued);
}

TEST(DoorLoop, AWaiterStartsTheOwedPassWithoutTheIdleWait) {
  LoopEngine opened({.idle_ms = kNever, .run_idle_ms = kNever});
  opened.ingest(/*run_open=*/false);
  const std::uint64_t settled = opened.door->settled().epoch();
  RunningLoop loop(opened, fake_operations(opened.events));
  // Both deadlines are an hour off, so settling within the patience shows that this call moved
  // one. It may come before or after the loop begins to wait, and works in either case.
  ASSERT_TRUE(opened.door->door_due_now());
  ASSERT_TRUE(opened.door->settled().wait_past(settled, kPatience));
  loop.finish();

  EXPECT_EQ(opened.events->all(), (std::vector<std::string>{"read", "map"}));
  EXPECT_FALSE(opened.door->state().queued);
}

TEST(DoorLoop, EqualDeadlinesFireTheIdleOneFirst) {
  LoopEngine opened({.idle_ms = 20, .run_idle_ms = 20});
  opened.ingest(/*run_open=*/true);
  RunningLoop loop(opened, fake_operations(opened.events));
  // The early read first; the run-idle deadline stayed armed and then runs the pass.
  ASSERT_TRUE(opened.events->wait_for(3));
  loop.finish();
  // The first "read" is the early read and the next two events are the pass. Had the run-idle
  // deadline gone first, "map" would already stand second.
  EXPECT_EQ(opened.events->all(), (std::vector<std::string>{"read", "read", "map"}));
}

TEST(DoorLoop, ABackfillThatAlwaysFailsWaitsForNewWorkAndIsGivenUpAfterThreeRetries) {
  // A delay of 1 ms lets each armed pass run almost at once, so a loop that kept re-arming itself
  // would quickly show extra backfills.
  LoopEngine opened({.idle_ms = 1, .run_idle_ms = kNever});
  auto operations = fake_operations(opened.events);
  // Notes the retry count as the request carried it into this run. No mail is ingested in this
  // test, and its passes note neither read nor map, so the number of events equals the number of
  // backfills.
  operations->backfill.backfill_run = [events = opened.events](BackfillRunCall call) {
    events->add("backfill " + call.request.slug + " retries " + std::to_string(call.request.retries));
    return backfill_that_fails();
  };
  opened.door->door_queue_backfill("harbor", BackfillTrigger::TrackProject, std::nullopt);
  RunningLoop loop(opened, operations);

  // Until the loop has run `runs` backfills and waits with no deadline armed.
  auto settle_after = [&](std::size_t runs) {
    for (;;) {
      // The epoch is read before the state. If the loop settles between the two, the wait below
      // returns at once and the state is looked at again.
      const std::uint64_t settled = opened.door->settled().epoch();
      const DoorState state = opened.door->state();
      // An event is noted while its pass is still running, so the count alone is not enough.
      // Requiring no pass and no deadline means the loop cannot start another backfill without new
      // work.
      if (opened.events->all().size() >= runs && !state.running && !state.idle_at && !state.run_idle_at) return;
      ASSERT_TRUE(opened.door->settled().wait_past(settled, kPatience));
    }
  };
  const std::string failure = "the search for 'harbor' stopped: Error: the index is gone";

  // The first pass, then the one retry its close armed.
  settle_after(2);
  DoorState state = opened.door->state();
  // Each failure adds one to the count: the first run went in with 0 and came back with 1, the
  // armed retry went in with 1 and came back with 2.
  EXPECT_EQ(state.backfill_queue,
            (std::deque<BackfillRequest>{{"harbor", BackfillTrigger::TrackProject, std::nullopt, 2}}));
  // The flag stays set after the automatic retry has been spent, and no deadline is armed. The
  // request waits in the queue while the phase reads idle.
  EXPECT_TRUE(state.backfill_retry_armed);
  FollowUpStatus status = opened.door->door_status();
  EXPECT_EQ(status.phase, FollowUpPhase::idle);
  ASSERT_TRUE(status.failure.has_value());
  EXPECT_EQ(status.failure->message, failure);

  // New work owed: its pass searches harbor once more, then once more again.
  opened.door->door_request_rewrite();
  settle_after(3);
  // This run went in with 2 and failed, so the request is kept with 3. The next failure is the one
  // that drops it.
  EXPECT_EQ(opened.door->state().backfill_queue.size(), 1u);
  opened.door->door_request_rewrite();
  settle_after(4);
  // The third retry failed as well: the request is given up, its failure recorded as the
  // others were, and the next pass has no backfill left to run.
  EXPECT_TRUE(opened.door->state().backfill_queue.empty());
  status = opened.door->door_status();
  ASSERT_TRUE(status.failure.has_value());
  EXPECT_EQ(status.failure->message, failure);
  // Counting events cannot show that a pass without a backfill has ended, so this last pass is
  // awaited through the settled epoch.
  const std::uint64_t settled = opened.door->settled().epoch();
  opened.door->door_request_rewrite();
  ASSERT_TRUE(opened.door->settled().wait_past(settled, kPatience));
  loop.finish();
  // Four runs in all: the first attempt and three retries. The fifth pass added nothing.
  EXPECT_EQ(opened.events->all(),
            (std::vector<std::string>{"backfill harbor retries 0", "backfill harbor retries 1",
                                      "backfill harbor retries 2", "backfill harbor retries 3"}));
}

TEST(DoorLoop, AStopWhileWaitingEndsTheLoopAndLeavesTheWorkOwed) {
  LoopEngine opened({.idle_ms = kNever, .run_idle_ms = kNever});
  opened.ingest(/*run_open=*/false);
  RunningLoop loop(opened, fake_operations(opened.events));
  // The stop may be raised before the coroutine has reached its wait. The subscription was made
  // when the loop was spawned, so the outcome must be the same.
  loop.finish();

  EXPECT_TRUE(opened.events->all().empty());
  DoorState state = opened.door->state();
  EXPECT_TRUE(state.queued);
  // Stopping leaves the deadline armed and the queue as it was, so the owed work is not marked as
  // done.
  EXPECT_TRUE(state.idle_at.has_value());
  EXPECT_FALSE(state.running);
}

TEST(DoorLoop, AWakeBetweenReadingTheDeadlinesAndWaitingIsNotLost) {
  IngestDoor door;
  // The wait records the wake epoch it was computed from. The schedule call below moves the epoch
  // on, and door_wait must notice the difference instead of sleeping with no timer.
  DoorWait wait = door_next_wait(door);
  ASSERT_FALSE(wait.timer.has_value());
  door.door_schedule_next();  // arms the idle deadline and wakes, after the read

  asio::io_context io;
  engine::WatchSender stop;
  // Only a lost wake would let this guard end the wait.
  asio::steady_timer guard(io, kPatience);
  // The handler ignores its error code, so cancelling the guard raises the stop too. That does no
  // harm, because the cancel comes only once the outcome is ready.
  guard.async_wait([&](boost::system::error_code) { stop.raise(); });
  auto outcome = asio::co_spawn(io, door_wait(stop.subscribe(), door, wait), asio::use_future);
  while (outcome.wait_for(0s) != std::future_status::ready) io.run_one();
  guard.cancel();
  // Runs the cancelled guard's handler while the stop signal it refers to still exists.
  io.run();
  EXPECT_EQ(outcome.get(), WaitOutcome::notified);
}

TEST(DoorLoop, TheEarlierDeadlineIsChosenAndATieGoesToTheIdleOne) {
  const DoorInstant now = std::chrono::steady_clock::now();
  struct Case {
    FollowUpTimers timers;
    bool run_open;
    DoorTimer timer;
    std::chrono::milliseconds after;
  };
  // With 900/500 the result depends on the run: open, the run-idle deadline wins at 500 ms;
  // closed, that deadline does not count and the idle one is due at 900 ms. The 500/500 case is
  // the tie.
  for (const Case& c : {Case{{2000, 90000}, true, DoorTimer::idle, 2000ms},
                        Case{{500, 500}, true, DoorTimer::idle, 500ms},
                        Case{{900, 500}, true, DoorTimer::run_idle, 500ms},
                        Case{{900, 500}, false, DoorTimer::idle, 900ms}}) {
    // The door's clock is frozen at one instant, so due times can be compared exactly.
    IngestDoor door(nullptr, c.timers, [now] { return now; });
    door.door_batch_accepted(c.run_open);
    door.door_schedule_next();
    DoorWait wait = door_next_wait(door);
    ASSERT_TRUE(wait.timer.has_value());
    EXPECT_EQ(*wait.timer, c.timer) << c.timers.idle_ms << "/" << c.timers.run_idle_ms;
    EXPECT_EQ(wait.due, now + c.after);
    // The recorded epoch must be the current one, or the next wait would take an old wake for a
    // new one.
    EXPECT_EQ(wait.seen, door.wake().epoch());
  }
  EXPECT_FALSE(door_next_wait(IngestDoor()).timer.has_value());
}

TEST(DoorLoop, AWaiterBringsTheIdleDeadlineToNowOnlyWhenNothingMoreIsOnItsWay) {
  const DoorInstant now = std::chrono::steady_clock::now();
  struct Case {
    const char* what;
    bool run_open;
    bool ingest_in_flight;
    bool moved;
  };
  for (const Case& c : {Case{"the last batch handed over", false, false, true},
                        Case{"a sync run still open", true, false, false},
                        Case{"an ingest under way", false, true, false}}) {
    IngestDoor door(nullptr, {.idle_ms = kNever, .run_idle_ms = kNever}, [now] { return now; });
    door.door_ingest_started();
    door.door_batch_accepted(c.run_open);
    // Leaving the finish call out keeps the started ingest in flight, which is the third case.
    if (!c.ingest_in_flight) door.door_ingest_finished();
    // Read after the batch was accepted, so a later difference can only come from door_due_now.
    const std::uint64_t woken = door.wake().epoch();
    EXPECT_EQ(door.door_due_now(), c.moved) << c.what;
    const DoorState state = door.state();
    if (c.moved) {
      EXPECT_EQ(state.idle_at, std::optional<DoorInstant>(now)) << c.what;
      EXPECT_NE(door.wake().epoch(), woken) << c.what;
    } else {
      // The idle deadline may be unset or an hour ahead; what matters is that it was not pulled to
      // the present and that nobody was woken.
      EXPECT_NE(state.idle_at, std::optional<DoorInstant>(now)) << c.what;
      EXPECT_EQ(door.wake().epoch(), woken) << c.what;
    }
  }
  // Nothing armed, nothing owed: no deadline is made up.
  IngestDoor idle;
  // The false result tells a waiter that its call has started nothing.
  EXPECT_FALSE(idle.door_due_now());
  EXPECT_FALSE(idle.state().idle_at.has_value());
}

TEST(DoorLoop, AFailedEarlyReadIsRecordedAndWarnedCut) {
  LoopEngine opened({.idle_ms = kNever, .run_idle_ms = kNever});
  opened.ingest(/*run_open=*/true);
  // "Error: " is 7 units, so the emoji's pair sits across the warning's 200-unit cut.
  const std::string message = std::string(192, 'a') + "\xF0\x9F\x98\x80" + std::string(200, 'b');
  ovik_kl::testing::LogCapture log("ovik_kl::d2::ingest_door");
  asio::io_context io;
  // The early read is spawned directly, without the loop or its deadlines, so the io context runs
  // out of work when the read ends.
  auto done = asio::co_spawn(io, early_read(opened.engine, opened.door, fake_operations(opened.events, message)),
                             asio::use_future);
  io.run();
  done.get();

  FollowUpStatus status = opened.door->door_status();
  ASSERT_TRUE(status.failure.has_value());
  EXPECT_EQ(status.failure->phase, FollowUpPhase::identity);
  // The stored failure is cut at 300 units, not 200. It therefore keeps the whole emoji (201 units
  // so far) and 99 of the 200 letters after it.
  EXPECT_EQ(status.failure->message, js::utf16_slice("Error: " + message, 0, 300));
  std::vector<std::string> warnings;
  for (const auto& line : log.lines()) {
    if (line.level == spdlog::level::warn) warnings.push_back(line.text);
  }
  // Exactly one warning is expected. The half pair left by the cut becomes the replacement
  // character U+FFFD, whose UTF-8 bytes end the line.
  EXPECT_EQ(warnings, std::vector<std::string>{"d2 early read failed (its mail stays pending; read again on the next "
                                               "pass): Error: " +
                                               std::string(192, 'a') + "\xEF\xBF\xBD"});
  // The mail stays owed for the full pass.
  EXPECT_TRUE(opened.door->state().queued);
}

}  // namespace
}  // namespace ovik_kl::d2
