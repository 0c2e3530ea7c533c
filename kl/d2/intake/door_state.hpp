#pragma once
// The ingest door's shared coordination object. The door state says whether an ingest is
// in flight, what follow-up work is owed and when the door next counts as idle; the
// follow-up status is the picture of that work that clients poll. Ingest calls, the
// door loop, the follow-up runner, the judges and the health readers all meet here, on
// different threads.
//
// Lock order: the state lock and the status lock are never held together (an operation
// that needs both releases the state lock before it takes the status lock); the timers
// lock is taken alone. No operation logs or does I/O while it holds a lock.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kl/core/dispatcher.hpp"
#include "kl/core/trace.hpp"
#include "kl/d2/intake/envelope_index.hpp"
#include "kl/d2/rows/follow_up_hook.hpp"
#include "kl/runtime/watch.hpp"

namespace ovik_kl::d2 {

/// The tracing target of the ingest door and of the follow-up work it starts.
inline constexpr std::string_view kIngestDoorTarget = "ovik_kl::d2::ingest_door";

/// How much of a failure text a door warning shows, in UTF-16 units.
inline constexpr std::size_t kDoorWarningTextLimit = 200;

/// The logger of `kIngestDoorTarget`.
std::shared_ptr<spdlog::logger> ingest_door_log();

/// One byte; the order is the order in which a pass walks its phases.
enum class FollowUpPhase : std::uint8_t {
  idle = 0,
  queued = 1,
  identity = 2,
  map = 3,
  links = 4,
  backfill = 5,
  records = 6,
  articles = 7,
};

/// "idle", "queued", "identity", "map", "links", "backfill", "records", "articles".
std::string_view follow_up_phase_name(FollowUpPhase phase);

/// How many times a failed backfill request is queued again before it is given up; the
/// start-up backlog check queues a program whose search never finished once more.
inline constexpr std::uint32_t kBackfillRetryLimit = 3;

struct BackfillRequest {
  std::string slug;
  BackfillTrigger trigger = BackfillTrigger::TrackProject;
  std::optional<std::string> alias;
  /// How often this request failed and was queued again.
  std::uint32_t retries = 0;
  bool operator==(const BackfillRequest&) const = default;
};

/// The same search: program, trigger and alias, whatever the retries.
bool same_backfill_work(const BackfillRequest& a, const BackfillRequest& b);

struct BackfillProgress {
  std::string project_slug;
  std::string tier;
  std::uint64_t done = 0;
  std::uint64_t total = 0;
  bool operator==(const BackfillProgress&) const = default;
};

struct FollowUpFailure {
  FollowUpPhase phase = FollowUpPhase::idle;
  std::string message;
  /// ISO text of the time of the failure; empty when the clock's time has none.
  std::string at;
  bool operator==(const FollowUpFailure&) const = default;
};

/// What clients see of the follow-up work.
struct FollowUpStatus {
  FollowUpPhase phase = FollowUpPhase::idle;
  /// Mails still waiting for the identity read.
  std::uint64_t pending_identity = 0;
  /// Batches accepted since the last settle, as of the last status change.
  std::uint64_t queued = 0;
  std::optional<FollowUpFailure> failure;
  /// Present only while the phase is backfill.
  std::optional<BackfillProgress> backfill;
  bool operator==(const FollowUpStatus&) const = default;
};

/// The follow-up status under its own lock. Every operation holds the lock for its whole
/// body and nothing else.
class FollowUpState {
 public:
  /// The phase history keeps at most this many entries, oldest first.
  static constexpr std::size_t kPhaseHistory = 4096;

  /// `clock` stamps recorded failures; the process clock when none is given.
  explicit FollowUpState(core::EngineClock clock = {});

  /// Rebuilds the status with `phase` and `pending_identity`; the failure stays, the
  /// backfill progress shows only in the backfill phase. A phase different from the
  /// last one joins the history.
  void set_status(FollowUpPhase phase, std::uint64_t pending_identity);
  /// The failure replaces any earlier one; the reported backfill progress is dropped,
  /// the phase and pending count stay.
  void record_failure(FollowUpPhase phase, std::string message);
  /// Starts a new pass's picture: no batches counted, no backfill progress, and the
  /// failure only when `keep_failure` is set.
  void settle(bool keep_failure);
  void set_backfill_progress(std::optional<BackfillProgress> progress);
  FollowUpStatus snapshot() const;

  /// One more accepted batch; the phase becomes at least queued.
  void note_batch_accepted();
  /// An idle status becomes queued (pending 0); a pass under way keeps its phase.
  void queue_if_idle();

  /// The phase history, oldest first, and how many entries fell off its front.
  std::vector<FollowUpPhase> phase_history() const;
  std::uint64_t phases_dropped() const;

 private:
  void set_status_locked(FollowUpPhase phase, std::uint64_t pending_identity);

  core::EngineClock clock_;
  mutable std::mutex mutex_;
  FollowUpStatus status_;
  std::uint64_t accepted_batches_ = 0;
  std::optional<BackfillProgress> backfill_at_;
  std::deque<FollowUpPhase> phases_;
  std::uint64_t phases_dropped_ = 0;
};

using DoorInstant = std::chrono::steady_clock::time_point;
using MonotonicClock = std::function<DoorInstant()>;

struct FollowUpTimers {
  std::uint64_t idle_ms = 2000;
  std::uint64_t run_idle_ms = 90000;
};

/// The coordination state, under the door's state lock.
struct DoorState {
  /// A batch was accepted and its follow-ups have not run.
  bool queued = false;
  /// The last accepted batch said more batches of its sync run follow.
  bool run_open = false;
  std::uint32_t ingest_in_flight = 0;
  /// Oldest first; a pass takes them from the front.
  std::deque<BackfillRequest> backfill_queue;
  bool rewrite_requested = false;
  /// The one automatic retry for leftover backfill or rewrite work is already scheduled.
  bool backfill_retry_armed = false;
  /// Passes and reads started and not yet ended.
  std::uint32_t passes_ahead = 0;
  std::optional<DoorInstant> idle_at;
  std::optional<DoorInstant> run_idle_at;
  bool running = false;
};

/// The door's two deadlines: `idle_at` and `run_idle_at`.
enum class DoorTimer : std::uint8_t { idle = 0, run_idle = 1 };

/// Why a claimed pass runs; the first that holds wins, in this order.
enum class FollowUpReason : std::uint8_t { QueuedMail = 0, Backfill = 1, Rewrite = 2 };

/// A claimed follow-up pass.
struct FollowUpPass {
  /// "d2-pass-" and a random version-4 UUID.
  std::string pass_id;
  bool queued = false;
  /// False when the pass was claimed for queued mail, else whether the retry was armed.
  bool retry_armed = false;
  FollowUpReason reason = FollowUpReason::QueuedMail;
};

/// The phase a failure is charged to before the pass's first phase begins: identity for
/// queued mail, backfill for a backfill request, records for a rewrite.
FollowUpPhase start_phase(FollowUpReason reason);

/// One per open knowledge layer, shared by the engine, its surface and the door loop. It
/// is the engine's follow-up hook: the project acts queue backfills and kick through it.
class IngestDoor final : public FollowUpHook {
 public:
  explicit IngestDoor(std::shared_ptr<FollowUpState> status = nullptr, FollowUpTimers timers = {},
                      MonotonicClock now = {});

  std::string_view debug_name() const override { return "IngestDoor"; }
  /// `door_queue_backfill`.
  void request_backfill(std::string_view slug, BackfillTrigger trigger,
                        std::optional<std::string_view> alias) override {
    door_queue_backfill(std::string(slug), trigger,
                        alias ? std::optional<std::string>(std::string(*alias)) : std::nullopt);
  }
  /// `door_kick`.
  void kick() override { door_kick(); }

  /// An ingest call enters: the idle deadlines are cleared until it ends.
  void door_ingest_started();
  /// An ingest call leaves, whatever its outcome; the deadlines are armed again.
  void door_ingest_finished();
  /// The batch's rows are all written; its follow-ups are owed. Does not wake the loop:
  /// `door_ingest_finished`, which always follows, does.
  void door_batch_accepted(bool run_open);
  /// Records and articles are rewritten on the next pass.
  void door_request_rewrite();
  /// Asks the door to run again: the same as a rewrite request.
  void door_kick();
  /// Appends a backfill request to the queue and schedules the next pass.
  void door_queue_backfill(std::string slug, BackfillTrigger trigger, std::optional<std::string> alias);
  FollowUpStatus door_status() const;

  /// The early read of an open sync run begins, when no ingest is in flight and mail is
  /// queued.
  bool door_try_begin_read();
  /// The early read ended after reading `mails` mails.
  void door_read_done(std::string_view pass_id, std::uint64_t mails, DoorInstant started);
  /// Closes a pass: lowers `passes_ahead`, arms the single retry for leftover backfill or
  /// rewrite work, and sets the phase to queued or idle.
  void ingest_step_log(std::string_view pass_id, const std::vector<std::string>& steps, DoorInstant started);
  /// Pushes the idle deadlines out from now and wakes the loop.
  void door_schedule_next();
  /// A caller waits for what the door owes and nothing more is on its way (no ingest in
  /// flight, no sync run open): an armed idle deadline falls due now instead of after
  /// `idle_ms`, and the loop is woken. The idle wait only gathers batches that follow
  /// each other; with none to come it would delay the same pass. Answers whether the
  /// deadline moved.
  bool door_due_now();
  /// Work an earlier process left unfinished is owed: mail counts as queued, the status
  /// shows queued (nothing pending) and the next pass is scheduled.
  void door_queue_backlog();
  /// The door loop's deadline `timer` fell due: clears it and sets `running`, in one
  /// hold of the state lock; answers `run_open` as it was.
  bool door_timer_fired(DoorTimer timer);

  /// Takes the next follow-up pass when one may start now. It leaves the backfill queue,
  /// `rewrite_requested` and the retry flag to the pass body.
  std::optional<FollowUpPass> claim_follow_up_pass();
  /// The pass body ended: clears `running` and signals `settled`.
  void pass_ended();
  /// Takes the oldest backfill request, if any.
  std::optional<BackfillRequest> take_backfill_request();
  /// Puts a request that failed back at the end of the queue, for a later pass; it
  /// schedules nothing itself (the pass's close arms the retry). A request for the same
  /// work as one already waiting is not added again, so a request that keeps failing
  /// waits once however often it was asked for.
  void requeue_backfill(BackfillRequest request);
  /// Reads and clears `rewrite_requested` (the records gate).
  bool take_rewrite_request();
  /// Sets `rewrite_requested` again after the records or articles work it asked for
  /// failed, so the pass's close arms the retry; schedules nothing itself.
  void restore_rewrite_request();
  bool backfill_queue_empty() const;

  /// A copy of the state, taken under its lock.
  DoorState state() const;
  FollowUpTimers timers() const;
  FollowUpState& status() { return *status_; }
  const std::shared_ptr<FollowUpState>& shared_status() const { return status_; }
  /// Advanced whenever the loop should look at the state again.
  const engine::EventCount& wake() const { return wake_; }
  /// Advanced whenever a pass has settled.
  const engine::EventCount& settled() const { return settled_; }
  /// The ledger's arrival index, kept caught up by the ingest door under the engine lock.
  EnvelopeIndexCache& arrivals() { return arrivals_; }

 private:
  std::shared_ptr<FollowUpState> status_;
  mutable std::mutex state_mutex_;
  DoorState state_;
  mutable std::mutex timers_mutex_;
  FollowUpTimers timers_;
  MonotonicClock now_;
  engine::EventCount wake_;
  engine::EventCount settled_;
  EnvelopeIndexCache arrivals_;
};

/// Free form of the claim: the next follow-up pass, or none.
std::optional<FollowUpPass> claim_follow_up_pass(IngestDoor& door);

}  // namespace ovik_kl::d2
