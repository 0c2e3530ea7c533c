/*
 * Tracks when follow-up work is due after mail ingest and what is reported about it. Ingests and
 * requests set flags and deadlines in IngestDoor and advance wake_; a pass is then begun with
 * claim_follow_up_pass or door_try_begin_read and closed through ingest_step_log or
 * door_read_done, with pass_ended clearing the running flag. FollowUpState keeps the published
 * status and a bounded phase history under a mutex of its own. The door never holds its state
 * mutex while calling into it, so the status can briefly lag behind the door's state.
 */
#include "kl/d2/intake/door_state.hpp"

#include <algorithm>
#include <utility>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "kl/core/trace.hpp"
#include "kl/js/date.hpp"

namespace ovik_kl::d2 {

namespace {

double seconds_since(DoorInstant start, DoorInstant now) {
  return std::chrono::duration<double>(now - start).count();
}

}  // namespace

std::shared_ptr<spdlog::logger> ingest_door_log() { return tracing_logger(kIngestDoorTarget); }

// With no default branch, a compiler that checks enum switches can point out a phase added without
// a name. The return after the switch covers values outside the listed ones.
std::string_view follow_up_phase_name(FollowUpPhase phase) {
  switch (phase) {
    case FollowUpPhase::idle: return "idle";
    case FollowUpPhase::queued: return "queued";
    case FollowUpPhase::identity: return "identity";
    case FollowUpPhase::map: return "map";
    case FollowUpPhase::links: return "links";
    case FollowUpPhase::backfill: return "backfill";
    case FollowUpPhase::records: return "records";
    case FollowUpPhase::articles: return "articles";
  }
  return "idle";
}

FollowUpPhase start_phase(FollowUpReason reason) {
  switch (reason) {
    case FollowUpReason::QueuedMail: return FollowUpPhase::identity;
    case FollowUpReason::Backfill: return FollowUpPhase::backfill;
    case FollowUpReason::Rewrite: return FollowUpPhase::records;
  }
  return FollowUpPhase::identity;
}

// ---------------------------------------------------------------------------------------
// FollowUpState

FollowUpState::FollowUpState(core::EngineClock clock)
    : clock_(clock ? std::move(clock) : core::EngineClock(js::default_engine_clock)) {}

// The caller must hold mutex_. Backfill progress is published only during the backfill phase and
// cleared from the status in any other.
void FollowUpState::set_status_locked(FollowUpPhase phase, std::uint64_t pending_identity) {
  status_.backfill = phase == FollowUpPhase::backfill ? backfill_at_ : std::nullopt;
  status_.pending_identity = pending_identity;
  status_.phase = phase;
  status_.queued = accepted_batches_;
  // Only changes of phase enter the history: idle, queued, queued is kept as idle, queued. At
  // kPhaseHistory entries the oldest is dropped and counted, so the kept entries plus
  // phases_dropped_ give the number of changes seen.
  if (!phases_.empty() && phases_.back() == phase) return;
  if (phases_.size() >= kPhaseHistory) {
    phases_.pop_front();
    ++phases_dropped_;
  }
  phases_.push_back(phase);
}

void FollowUpState::set_status(FollowUpPhase phase, std::uint64_t pending_identity) {
  std::lock_guard lock(mutex_);
  set_status_locked(phase, pending_identity);
}

void FollowUpState::record_failure(FollowUpPhase phase, std::string message) {
  // The clock is read before the lock: it is the caller's code and may be slow.
  std::string at = js::js_iso_string(clock_()).value_or(std::string());
  std::lock_guard lock(mutex_);
  // The failure carries its own phase; status_.phase stays as it was, so a caller who wants the
  // phase to change must also call set_status. If the time cannot be formatted, it is stored as
  // empty text.
  status_.failure = FollowUpFailure{phase, std::move(message), std::move(at)};
  status_.backfill.reset();
  status_.queued = accepted_batches_;
}

// Clears the batch count, and the failure unless told to keep it. The phase and pending_identity
// are left alone.
void FollowUpState::settle(bool keep_failure) {
  std::lock_guard lock(mutex_);
  accepted_batches_ = 0;
  if (!keep_failure) status_.failure.reset();
  status_.backfill.reset();
  status_.queued = 0;
}

void FollowUpState::set_backfill_progress(std::optional<BackfillProgress> progress) {
  std::lock_guard lock(mutex_);
  // Stored only; a snapshot shows it after the next set_status with the backfill phase, so
  // progress has to be set before the status.
  backfill_at_ = std::move(progress);
}

FollowUpStatus FollowUpState::snapshot() const {
  std::lock_guard lock(mutex_);
  return status_;
}

void FollowUpState::note_batch_accepted() {
  std::lock_guard lock(mutex_);
  ++accepted_batches_;
  status_.queued = accepted_batches_;
  // Lifts idle to queued without pulling a working phase back: during map the phase stays map.
  // This relies on the declared order of FollowUpPhase, with idle below queued and the working
  // phases above it.
  set_status_locked(std::max(status_.phase, FollowUpPhase::queued), status_.pending_identity);
}

void FollowUpState::queue_if_idle() {
  std::lock_guard lock(mutex_);
  if (status_.phase == FollowUpPhase::idle) set_status_locked(FollowUpPhase::queued, 0);
}

std::vector<FollowUpPhase> FollowUpState::phase_history() const {
  std::lock_guard lock(mutex_);
  return {phases_.begin(), phases_.end()};
}

std::uint64_t FollowUpState::phases_dropped() const {
  std::lock_guard lock(mutex_);
  return phases_dropped_;
}

// ---------------------------------------------------------------------------------------
// IngestDoor

IngestDoor::IngestDoor(std::shared_ptr<FollowUpState> status, FollowUpTimers timers, MonotonicClock now)
    : status_(status ? std::move(status) : std::make_shared<FollowUpState>()),
      timers_(timers),
      now_(now ? std::move(now) : MonotonicClock([] { return std::chrono::steady_clock::now(); })) {}

void IngestDoor::door_ingest_started() {
  {
    std::lock_guard lock(state_mutex_);
    // Dropping both deadlines cancels any pending timer for as long as mail is arriving;
    // door_ingest_finished sets them afresh. The in-flight value is a count, so ingests may
    // overlap.
    state_.idle_at.reset();
    state_.run_idle_at.reset();
    ++state_.ingest_in_flight;
  }
  wake_.advance();
}

void IngestDoor::door_ingest_finished() {
  {
    std::lock_guard lock(state_mutex_);
    // A finish without a matching start leaves the count at zero. The deadlines are set even while
    // another ingest is running, but claim_follow_up_pass refuses until the count reaches zero.
    if (state_.ingest_in_flight > 0) --state_.ingest_in_flight;
  }
  door_schedule_next();
}

void IngestDoor::door_batch_accepted(bool run_open) {
  {
    std::lock_guard lock(state_mutex_);
    // No deadline is set here. The one set by door_ingest_finished depends on run_open, so a batch
    // must be accepted before its ingest is finished for the run deadline to follow it.
    state_.queued = true;
    state_.run_open = run_open;
  }
  status_->note_batch_accepted();
}

void IngestDoor::door_request_rewrite() {
  {
    std::lock_guard lock(state_mutex_);
    state_.rewrite_requested = true;
  }
  status_->queue_if_idle();
  door_schedule_next();
}

void IngestDoor::door_kick() { door_request_rewrite(); }

void IngestDoor::door_queue_backfill(std::string slug, BackfillTrigger trigger, std::optional<std::string> alias) {
  {
    std::lock_guard lock(state_mutex_);
    state_.backfill_queue.push_back(BackfillRequest{std::move(slug), trigger, std::move(alias)});
  }
  status_->queue_if_idle();
  door_schedule_next();
}

FollowUpStatus IngestDoor::door_status() const { return status_->snapshot(); }

bool IngestDoor::door_try_begin_read() {
  std::lock_guard lock(state_mutex_);
  // Unlike claim_follow_up_pass, this leaves `queued` and `run_open` as they are. The pass counted
  // here is given back by door_read_done.
  if (state_.ingest_in_flight != 0 || !state_.queued) return false;
  state_.running = true;
  ++state_.passes_ahead;
  return true;
}

void IngestDoor::door_read_done(std::string_view pass_id, std::uint64_t mails, DoorInstant started) {
  bool more_due = false;
  {
    std::lock_guard lock(state_mutex_);
    // Read before the decrement, so it still includes this pass: 2 means another pass is
    // outstanding and the phase stays queued, while 1 leaves the decision to the mail flag and the
    // backfill queue.
    std::uint32_t ahead = state_.passes_ahead;
    if (state_.passes_ahead > 0) --state_.passes_ahead;
    more_due = ahead > 1 || state_.queued || !state_.backfill_queue.empty();
  }
  status_->set_status(more_due ? FollowUpPhase::queued : FollowUpPhase::idle, 0);
  ingest_door_log()
      ->info("d2 follow-up {}: read while the run was open: {} mails, {:.1f}s", pass_id, mails,
             seconds_since(started, now_()));
}

void IngestDoor::ingest_step_log(std::string_view pass_id, const std::vector<std::string>& steps,
                                 DoorInstant started) {
  // Cleared before the next set_status, so that old progress cannot show up in a later backfill
  // phase.
  status_->set_backfill_progress(std::nullopt);
  FollowUpPhase next = FollowUpPhase::idle;
  bool retry = false;
  {
    std::lock_guard lock(state_mutex_);
    std::uint32_t ahead = state_.passes_ahead;
    if (state_.passes_ahead > 0) --state_.passes_ahead;
    if (state_.backfill_queue.empty() && !state_.rewrite_requested) {
      state_.backfill_retry_armed = false;
      next = ahead > 1 || state_.queued ? FollowUpPhase::queued : FollowUpPhase::idle;
    } else if (ahead > 1 || state_.queued) {
      // Further work is already on its way and will get to the leftovers, so the retry is not used
      // up.
      next = FollowUpPhase::queued;
    } else if (state_.backfill_retry_armed) {
      // Leftover work earns one retry by itself. The first pass that leaves a backfill waiting
      // arms the flag and schedules another; if that one leaves it too, the door goes idle with no
      // new deadline. The flag is disarmed once a pass ends with no backfill and no rewrite
      // waiting.
      next = FollowUpPhase::idle;
    } else {
      state_.backfill_retry_armed = true;
      next = FollowUpPhase::queued;
      retry = true;
    }
  }
  // Called after the lock is released because door_schedule_next locks state_mutex_ itself.
  if (retry) door_schedule_next();
  status_->set_status(next, 0);
  std::string line;
  for (const std::string& step : steps) {
    line += step;
    line += ' ';
  }
  line += fmt::format("total {:.1f}s", seconds_since(started, now_()));
  ingest_door_log()->info("d2 follow-up {}: {}", pass_id, line);
}

void IngestDoor::door_schedule_next() {
  FollowUpTimers timers = this->timers();
  DoorInstant now = now_();
  {
    std::lock_guard lock(state_mutex_);
    // Each call pushes the deadline back instead of keeping the earlier one: with idle_ms at 500,
    // calls at 0 and 300 ms make the door due at 800 ms. The run deadline exists only while a run
    // is open.
    state_.idle_at = now + std::chrono::milliseconds(timers.idle_ms);
    if (state_.run_open) {
      state_.run_idle_at = now + std::chrono::milliseconds(timers.run_idle_ms);
    } else {
      state_.run_idle_at.reset();
    }
  }
  wake_.advance();
}

bool IngestDoor::door_due_now() {
  const DoorInstant now = now_();
  {
    std::lock_guard lock(state_mutex_);
    // Only a deadline still in the future can be brought forward. False means that nothing
    // changed: mail is arriving, a run is open, no deadline is set, or it has already been
    // reached.
    if (state_.ingest_in_flight != 0 || state_.run_open || !state_.idle_at || *state_.idle_at <= now) return false;
    state_.idle_at = now;
  }
  wake_.advance();
  return true;
}

void IngestDoor::door_queue_backlog() {
  {
    std::lock_guard lock(state_mutex_);
    state_.queued = true;
  }
  // Sets queued whatever the current phase is, where queue_if_idle would leave a working phase
  // alone.
  status_->set_status(FollowUpPhase::queued, 0);
  door_schedule_next();
}

bool IngestDoor::door_timer_fired(DoorTimer timer) {
  std::lock_guard lock(state_mutex_);
  (timer == DoorTimer::idle ? state_.idle_at : state_.run_idle_at).reset();
  // Marks the door as running before any pass is claimed. Only pass_ended clears the flag, so it
  // must follow even when the claim then returns nothing.
  state_.running = true;
  return state_.run_open;
}

std::optional<FollowUpPass> IngestDoor::claim_follow_up_pass() {
  // The pass id is made before the lock: the random source may block.
  std::string pass_id = "d2-pass-" + core::random_uuid_v4();
  std::lock_guard lock(state_mutex_);
  if (state_.ingest_in_flight != 0) return std::nullopt;
  FollowUpReason reason;
  // Mail goes before backfills, and backfills before a rewrite. With mail and a backfill both
  // waiting, the reason is QueuedMail and the backfill stays in its queue.
  if (state_.queued) {
    reason = FollowUpReason::QueuedMail;
  } else if (!state_.backfill_queue.empty()) {
    reason = FollowUpReason::Backfill;
  } else if (state_.rewrite_requested) {
    reason = FollowUpReason::Rewrite;
  } else {
    return std::nullopt;
  }
  // Must be built before `queued` is cleared, as two members read it; the retry flag is passed on
  // only when no mail is queued. The claim consumes just the mail flag: backfills and the rewrite
  // are taken later through take_backfill_request and take_rewrite_request.
  FollowUpPass pass{std::move(pass_id), state_.queued, state_.queued ? false : state_.backfill_retry_armed, reason};
  state_.queued = false;
  state_.run_open = false;
  state_.running = true;
  ++state_.passes_ahead;
  return pass;
}

void IngestDoor::pass_ended() {
  {
    std::lock_guard lock(state_mutex_);
    state_.running = false;
  }
  settled_.advance();
}

std::optional<BackfillRequest> IngestDoor::take_backfill_request() {
  std::lock_guard lock(state_mutex_);
  if (state_.backfill_queue.empty()) return std::nullopt;
  BackfillRequest request = std::move(state_.backfill_queue.front());
  state_.backfill_queue.pop_front();
  return request;
}

bool same_backfill_work(const BackfillRequest& a, const BackfillRequest& b) {
  return a.slug == b.slug && a.trigger == b.trigger && a.alias == b.alias;
}

void IngestDoor::requeue_backfill(BackfillRequest request) {
  std::lock_guard lock(state_mutex_);
  // Equal work already waiting makes the returned request redundant, so it is dropped; otherwise
  // it goes to the back, behind requests that arrived meanwhile. A request differing only in alias
  // counts as separate work.
  if (std::ranges::any_of(state_.backfill_queue,
                          [&](const BackfillRequest& waiting) { return same_backfill_work(waiting, request); })) {
    return;
  }
  state_.backfill_queue.push_back(std::move(request));
}

bool IngestDoor::take_rewrite_request() {
  std::lock_guard lock(state_mutex_);
  // Reads and clears in one step under the lock, so a request made after this sets the flag again
  // and is not lost.
  return std::exchange(state_.rewrite_requested, false);
}

void IngestDoor::restore_rewrite_request() {
  std::lock_guard lock(state_mutex_);
  state_.rewrite_requested = true;
}

bool IngestDoor::backfill_queue_empty() const {
  std::lock_guard lock(state_mutex_);
  return state_.backfill_queue.empty();
}

DoorState IngestDoor::state() const {
  std::lock_guard lock(state_mutex_);
  // Returns a copy, backfill queue included, so the caller can read it without the lock, though it
  // may already be out of date.
  return state_;
}

FollowUpTimers IngestDoor::timers() const {
  std::lock_guard lock(timers_mutex_);
  return timers_;
}

std::optional<FollowUpPass> claim_follow_up_pass(IngestDoor& door) { return door.claim_follow_up_pass(); }

}  // namespace ovik_kl::d2
