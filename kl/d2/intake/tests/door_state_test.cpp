/*
 * Drives the bookkeeping that decides when follow-up work runs after an ingest. IngestDoor gathers
 * queued mail, backfill requests and rewrite requests, hands them out as claimed passes, and keeps
 * the idle deadlines and the wake counter; FollowUpState keeps the phase, counts and last failure
 * that a status reader sees. An ingest goes through started, accepted and finished, and a pass
 * through claim, step log and ended, and the tests keep to that order. Time comes from a clock
 * passed in, so deadlines can be compared exactly without sleeping.
 */
#include "kl/d2/intake/door_state.hpp"

#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace ovik_kl::d2 {
namespace {

using std::chrono::milliseconds;

// Time stands still until a test adds to now, which starts at the clock's zero.
struct ManualClock {
  DoorInstant now{};
  // The returned function holds a pointer to this object, so the object must outlive the door and
  // stay where it is. The tests declare it before the door, which makes it the last to be
  // destroyed.
  MonotonicClock clock() {
    return [this] { return now; };
  }
};

/// One ingest call that ends with its batch accepted.
void accept_batch(IngestDoor& door, bool run_open = false) {
  door.door_ingest_started();
  door.door_batch_accepted(run_open);
  // Until this call the ingest counts as in flight, and the door refuses both reads and pass
  // claims.
  door.door_ingest_finished();
}

TEST(DoorState, AcceptedBatchesAreCountedUntilSettle) {
  IngestDoor door;
  accept_batch(door);
  accept_batch(door);
  FollowUpStatus status = door.door_status();
  EXPECT_EQ(status.phase, FollowUpPhase::queued);
  EXPECT_EQ(status.queued, 2u);
  door.status().settle(false);
  EXPECT_EQ(door.door_status().queued, 0u);
  // The next change of status counts from zero again.
  accept_batch(door);
  EXPECT_EQ(door.door_status().queued, 1u);
}

TEST(DoorState, PhaseHistoryIsBoundedAndSkipsRepeats) {
  FollowUpState state;
  // A repeated phase adds no history entry, but its count is still taken over: pending goes from 3
  // to 2.
  state.set_status(FollowUpPhase::identity, 3);
  state.set_status(FollowUpPhase::identity, 2);
  EXPECT_EQ(state.phase_history(), (std::vector<FollowUpPhase>{FollowUpPhase::identity}));
  EXPECT_EQ(state.snapshot().pending_identity, 2u);

  FollowUpState full;
  // The phases must alternate, because repeats are not recorded. Changes 0 to 4096 are one more
  // than the history holds, and both the first and the last of them are map.
  for (int change = 0; change < 4097; ++change) {
    full.set_status(change % 2 == 0 ? FollowUpPhase::map : FollowUpPhase::links, 0);
  }
  EXPECT_EQ(full.phases_dropped(), 1u);
  std::vector<FollowUpPhase> history = full.phase_history();
  ASSERT_EQ(history.size(), FollowUpState::kPhaseHistory);
  // The first change (map) fell off; the oldest kept is the second (links).
  EXPECT_EQ(history.front(), FollowUpPhase::links);
  EXPECT_EQ(history.back(), FollowUpPhase::map);
}

TEST(DoorState, LeftoverBackfillArmsExactlyOneRetry) {
  ManualClock clock;
  IngestDoor door(nullptr, {}, clock.clock());
  door.door_queue_backfill("harbor", BackfillTrigger::TrackProject, std::nullopt);
  auto pass = door.claim_follow_up_pass();
  ASSERT_TRUE(pass);
  EXPECT_EQ(pass->reason, FollowUpReason::Backfill);

  // Moves time on so that the new deadline, 7000 ms, cannot be confused with one counted from
  // zero, 2000 ms.
  clock.now += milliseconds(5000);
  const std::uint64_t wakes = door.wake().epoch();
  // The pass never took its request, so the queue is not empty when it closes. That arms the
  // retry, sets the idle deadline and wakes the waiter once. The pass also stops counting as ahead
  // here, before pass_ended is called.
  door.ingest_step_log(pass->pass_id, {"backfill 0.1s"}, clock.now);
  DoorState state = door.state();
  EXPECT_TRUE(state.backfill_retry_armed);
  EXPECT_EQ(state.passes_ahead, 0u);
  EXPECT_EQ(state.idle_at, clock.now + milliseconds(2000));
  EXPECT_EQ(door.wake().epoch(), wakes + 1);
  EXPECT_EQ(door.door_status().phase, FollowUpPhase::queued);
  door.pass_ended();

  // The retry claims the request again; with it still left over, no second retry.
  auto retry = door.claim_follow_up_pass();
  ASSERT_TRUE(retry);
  EXPECT_TRUE(retry->retry_armed);
  const std::uint64_t before_second = door.wake().epoch();
  // This pass was itself the retry, so the request still waiting causes no wake and the phase goes
  // to idle. Without this limit, a request that keeps failing would start pass after pass.
  door.ingest_step_log(retry->pass_id, {}, clock.now);
  EXPECT_EQ(door.wake().epoch(), before_second);
  EXPECT_EQ(door.door_status().phase, FollowUpPhase::idle);
  EXPECT_TRUE(door.state().backfill_retry_armed);

  // A pass that ends with nothing left clears the flag.
  ASSERT_TRUE(door.take_backfill_request());
  door.ingest_step_log("d2-pass-x", {}, clock.now);
  EXPECT_FALSE(door.state().backfill_retry_armed);
}

TEST(DoorState, EarlyReadWaitsForTheIngestInFlight) {
  IngestDoor door;
  door.door_ingest_started();
  door.door_batch_accepted(true);
  // While the ingest is in flight both the read and the claim are refused, and a refusal leaves
  // the queued flag set.
  EXPECT_FALSE(door.door_try_begin_read());
  EXPECT_FALSE(door.claim_follow_up_pass());
  EXPECT_TRUE(door.state().queued);
  door.door_ingest_finished();
  EXPECT_TRUE(door.door_try_begin_read());
  DoorState state = door.state();
  EXPECT_TRUE(state.running);
  // A read counts among the passes ahead just as a claimed pass does.
  EXPECT_EQ(state.passes_ahead, 1u);
  EXPECT_TRUE(state.queued);  // the read leaves the pass owed
  door.door_read_done("d2-read-x", 4, DoorInstant{});
  // Still queued, so more work is due.
  EXPECT_EQ(door.door_status().phase, FollowUpPhase::queued);
}

TEST(DoorState, IdleDeadlinesFollowTheRunFlag) {
  ManualClock clock;
  clock.now += milliseconds(1000);
  IngestDoor door(nullptr, {}, clock.clock());
  door.door_ingest_started();
  EXPECT_FALSE(door.state().idle_at);
  door.door_batch_accepted(true);
  door.door_ingest_finished();
  DoorState state = door.state();
  // Both deadlines start from the same instant, 1000 ms: the idle one falls at 3000 and the run's
  // at 91000.
  EXPECT_EQ(state.idle_at, clock.now + milliseconds(2000));
  EXPECT_EQ(state.run_idle_at, clock.now + milliseconds(90000));
  EXPECT_EQ(state.ingest_in_flight, 0u);
  // A batch that does not leave the run open removes the longer deadline.
  accept_batch(door, false);
  EXPECT_FALSE(door.state().run_idle_at);
}

TEST(DoorState, ClaimFollowsItsReasonsInOrder) {
  struct Case {
    const char* name;
    bool queued;
    bool backfill;
    bool rewrite;
    bool retry_armed;
    std::optional<FollowUpReason> reason;
    bool retry_in_pass;
  };
  // Queued mail comes before backfill, and backfill before rewrite. A retry flag alone owes no
  // pass, as the first case shows.
  const Case cases[] = {
      {"nothing owed", false, false, false, true, std::nullopt, false},
      {"queued mail wins and drops the retry flag", true, true, true, true, FollowUpReason::QueuedMail, false},
      {"backfill keeps the retry flag", false, true, true, true, FollowUpReason::Backfill, true},
      {"rewrite alone", false, false, true, false, FollowUpReason::Rewrite, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    IngestDoor door;
    if (c.queued) accept_batch(door, true);
    if (c.backfill) door.door_queue_backfill("harbor", BackfillTrigger::Alias, "hb");
    if (c.rewrite) door.door_request_rewrite();
    if (c.retry_armed) {
      // Arm the retry the way a pass does: one that ends with backfill work left over.
      door.door_queue_backfill("left", BackfillTrigger::Alias, std::nullopt);
      auto armed = door.claim_follow_up_pass();
      ASSERT_TRUE(armed);
      door.ingest_step_log(armed->pass_id, {}, DoorInstant{});
      door.pass_ended();
      ASSERT_TRUE(door.state().backfill_retry_armed);
      // Requests leave in the order they came. A case with its own backfill therefore gives up
      // "harbor" here and keeps "left", while the others end with an empty queue, so one request
      // waits exactly where the case asks for backfill.
      ASSERT_TRUE(door.take_backfill_request());  // the setup's own request
      // The setup's claim cleared the queued flag, so the mail has to be accepted again.
      if (c.queued) accept_batch(door, true);
    }
    DoorState before = door.state();
    std::optional<FollowUpPass> pass = door.claim_follow_up_pass();
    DoorState after = door.state();
    if (!c.reason) {
      EXPECT_FALSE(pass);
      EXPECT_EQ(after.passes_ahead, before.passes_ahead);
      EXPECT_FALSE(after.running);
      continue;
    }
    ASSERT_TRUE(pass);
    EXPECT_EQ(pass->reason, *c.reason);
    EXPECT_EQ(pass->queued, c.queued);
    // The pass carries its own value of the flag. With queued mail it is false, although the
    // door's flag stays set.
    EXPECT_EQ(pass->retry_armed, c.retry_in_pass);
    // Searching backwards from position 0 can match only at the start, so this is a prefix test.
    // The prefix has 8 characters, which leaves 36 for the rest.
    EXPECT_EQ(pass->pass_id.rfind("d2-pass-", 0), 0u);
    EXPECT_EQ(pass->pass_id.size(), 8u + 36u);
    EXPECT_FALSE(after.queued);
    EXPECT_FALSE(after.run_open);
    EXPECT_TRUE(after.running);
    EXPECT_EQ(after.passes_ahead, before.passes_ahead + 1);
    // The claim consumes nothing of what the pass body takes.
    EXPECT_EQ(after.backfill_queue, before.backfill_queue);
    EXPECT_EQ(after.rewrite_requested, before.rewrite_requested);
    EXPECT_EQ(after.backfill_retry_armed, before.backfill_retry_armed);
  }
}

TEST(DoorState, BackfillRequestsAreFirstInFirstOutAndAFailedOneGoesBack) {
  IngestDoor door;
  door.door_queue_backfill("a", BackfillTrigger::TrackProject, std::nullopt);
  door.door_queue_backfill("b", BackfillTrigger::Alias, "bee");
  EXPECT_EQ(door.door_status().phase, FollowUpPhase::queued);
  std::optional<BackfillRequest> first = door.take_backfill_request();
  ASSERT_TRUE(first);
  EXPECT_EQ(*first, (BackfillRequest{"a", BackfillTrigger::TrackProject, std::nullopt}));
  const std::uint64_t wakes = door.wake().epoch();
  const std::optional<DoorInstant> idle_at = door.state().idle_at;
  // A request put back goes behind those already waiting, so one that fails does not hold up "b".
  door.requeue_backfill(*first);
  EXPECT_EQ(door.state().backfill_queue,
            (std::deque<BackfillRequest>{{"b", BackfillTrigger::Alias, "bee"}, {"a", BackfillTrigger::TrackProject, {}}}));
  // Putting back schedules nothing: the pass's close decides whether a retry is armed.
  EXPECT_EQ(door.wake().epoch(), wakes);
  EXPECT_EQ(door.state().idle_at, idle_at);
}

TEST(DoorState, AFailedRequestAlreadyWaitingIsNotQueuedTwice) {
  IngestDoor door;
  // The owner asks for "a" again while its run is under way, and the run then fails.
  door.door_queue_backfill("a", BackfillTrigger::TrackProject, std::nullopt);
  std::optional<BackfillRequest> taken = door.take_backfill_request();
  ASSERT_TRUE(taken);
  // An equal request is now waiting, so putting the taken one back adds nothing.
  door.door_queue_backfill("a", BackfillTrigger::TrackProject, std::nullopt);
  door.requeue_backfill(*taken);
  // A request for the same program with another trigger or alias is work of its own.
  door.requeue_backfill(BackfillRequest{"a", BackfillTrigger::Alias, "ay"});
  // Requests are equal only when program, trigger and alias all match, so the first "ay" was added
  // and this second one is dropped.
  door.requeue_backfill(BackfillRequest{"a", BackfillTrigger::Alias, "ay"});
  EXPECT_EQ(door.state().backfill_queue,
            (std::deque<BackfillRequest>{{"a", BackfillTrigger::TrackProject, {}}, {"a", BackfillTrigger::Alias, "ay"}}));
}

TEST(DoorState, KickAsksForRecordsAndArticlesOnTheNextPass) {
  IngestDoor door;
  door.door_kick();
  EXPECT_EQ(door.door_status().phase, FollowUpPhase::queued);
  auto pass = door.claim_follow_up_pass();
  ASSERT_TRUE(pass);
  EXPECT_EQ(pass->reason, FollowUpReason::Rewrite);
  EXPECT_EQ(start_phase(pass->reason), FollowUpPhase::records);
  // The claim left the request in place for the pass body. Taking it clears it, so a second take
  // finds nothing.
  EXPECT_TRUE(door.take_rewrite_request());
  EXPECT_FALSE(door.take_rewrite_request());
}

TEST(DoorState, AFailureDuringBackfillDropsTheProgressAndKeepsThePhase) {
  // The fixed clock value is 2024-05-01T12:00:00.000Z in epoch milliseconds, the time expected in
  // the failure below.
  FollowUpState state([] { return 1714564800000; });
  state.set_backfill_progress(BackfillProgress{"harbor", "threads", 1, 4});
  state.set_status(FollowUpPhase::backfill, 0);
  // Shows that the progress was there, so its absence later is the work of record_failure.
  ASSERT_TRUE(state.snapshot().backfill);
  state.record_failure(FollowUpPhase::backfill, "Error: boom");
  FollowUpStatus status = state.snapshot();
  EXPECT_EQ(status, (FollowUpStatus{FollowUpPhase::backfill, 0, 0,
                                    FollowUpFailure{FollowUpPhase::backfill, "Error: boom", "2024-05-01T12:00:00.000Z"},
                                    std::nullopt}));
  // The argument tells whether a recorded failure stays: true keeps it, false clears it.
  state.settle(true);
  EXPECT_TRUE(state.snapshot().failure);
  state.settle(false);
  EXPECT_FALSE(state.snapshot().failure);
}

TEST(DoorState, AFailureAtAnInstantWithoutIsoTextHasAnEmptyTime) {
  // One millisecond past 8640000000000000, the largest time a JavaScript Date can hold. The
  // failure is still recorded, only without a time text.
  FollowUpState state([] { return js::EpochMs{8640000000000001}; });
  state.record_failure(FollowUpPhase::map, "Error: x");
  EXPECT_EQ(state.snapshot().failure->at, "");
}

}  // namespace
}  // namespace ovik_kl::d2
