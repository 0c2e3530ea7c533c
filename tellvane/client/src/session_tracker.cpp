/*
 * Keeps the book of window sessions: one starts when the window is shown, ends after the window
 * has been hidden for the grace or after a jump between the clocks, and counts the errors in
 * between. The rules are plain functions over a SessionBook that take the time as an argument and
 * return the updates to send; wrappers around them add the lock, the envelope and the wake-up. The
 * rules for a window change, an error and the close each run session_tick first, so an overdue
 * session ends before the new happening touches it. A keeper thread runs the same tick between
 * those calls and copies the session's end into the run marker.
 */
#include "tellvane/client/src/session_tracker.hpp"

#include <algorithm>
#include <limits>
#include <thread>

#include <boost/json/array.hpp>

#include "kl/core/dispatcher.hpp"
#include "tellvane/client/src/outbox_transport.hpp"
#include "tellvane/client/src/run_state.hpp"
#include "tellvane/client/src/session_scrub.hpp"
#include "tellvane/client/src/thread_names.hpp"

namespace tellvane {

namespace json = boost::json;
using std::chrono::milliseconds;

namespace {

// A wrap to 0 would make the next session number look older than the recorded one, and
// mirror_session_update would ignore that session.
std::uint64_t add_one_saturating(std::uint64_t value) {
  return value == std::numeric_limits<std::uint64_t>::max() ? value : value + 1;
}

// Gives 0 when the clock went back, where the unsigned subtraction would wrap to a huge span.
std::uint64_t wall_since(std::uint64_t from, std::uint64_t to) { return to >= from ? to - from : 0; }

std::uint64_t mono_since(milliseconds from, milliseconds to) {
  return to >= from ? static_cast<std::uint64_t>((to - from).count()) : 0;
}

// How long the window has been hidden: the larger of the two clocks, so that neither a
// wall clock turned back nor a suspended monotonic clock hides the elapsed time.
std::uint64_t hidden_for(const SessionNow& hidden, const SessionNow& now) {
  return std::max(wall_since(hidden.wall_ms, now.wall_ms), mono_since(hidden.mono, now.mono));
}

// A negative grace counts as 0, so a hidden window's session ends at the next tick.
std::uint64_t grace_ms(const SessionBook& book) {
  return book.grace.count() < 0 ? 0 : static_cast<std::uint64_t>(book.grace.count());
}

// Takes the session out of the book, so a second call gives nothing and no session ends twice.
// hidden_since is cleared along with it, because it is set only while there is a session.
std::optional<SessionUpdate> end_window_session(SessionBook& book, std::string status, std::uint64_t end_ms) {
  if (!book.current) return std::nullopt;
  CurrentSession session = std::move(*book.current);
  book.current.reset();
  book.hidden_since.reset();
  // A wall clock turned back can put the end before the start, and the subtraction below would
  // wrap. Start 5000 with end 4000 gives 0 s; start 5000 with end 6500 gives 1.5 s.
  const std::uint64_t end = std::max(end_ms, session.start_ms);
  SessionUpdate update;
  update.sid = std::move(session.sid);
  update.started_ms = session.start_ms;
  update.timestamp_ms = end;
  update.duration_s = static_cast<double>(end - session.start_ms) / 1000.0;
  update.status = std::move(status);
  update.errors = session.errors;
  update.release = book.release;
  update.environment = book.environment;
  update.session_number = session.number;
  update.window_session = true;
  return update;
}

// Any former session must have been ended before this call, or it would be overwritten without a
// closing update. last_tick moves to `now` so that time before the start is not measured as part
// of this session.
SessionUpdate start_window_session(SessionBook& book, SessionNow now) {
  book.counter = add_one_saturating(book.counter);
  book.current = CurrentSession{ovik_kl::core::random_uuid_v4(), book.counter, 0, now.wall_ms};
  book.hidden_since.reset();
  book.last_tick = now;
  SessionUpdate update;
  update.sid = book.current->sid;
  update.started_ms = now.wall_ms;
  update.timestamp_ms = now.wall_ms;
  update.init = true;
  update.status = "ok";
  update.release = book.release;
  update.environment = book.environment;
  update.session_number = book.counter;
  update.window_session = true;
  return update;
}

// A visible session's end moves with every pass; it is written again only once it has
// moved by the refresh period, so that passes woken by errors add no writes.
bool marker_needs_refresh(const KeeperMemory& seen, const KeeperMemory& written) {
  if (seen.sid != written.sid || seen.hidden != written.hidden || !written.end_ms) return true;
  // A hidden session's end stands still at the moment of hiding, so one write is enough until that
  // moment changes.
  if (*seen.hidden) return seen.end_ms != written.end_ms;
  const auto refresh = static_cast<std::uint64_t>(std::chrono::duration_cast<milliseconds>(kSessionRefresh).count());
  return *seen.end_ms >= *written.end_ms + refresh;
}

// The process-wide tracker, from the start of tracking until its end.
std::mutex g_tracker_slot_lock;
std::shared_ptr<SessionTracker> g_tracker_slot;

// The caller gets its own reference, so the tracker stays alive even if end_session_tracking
// empties the slot meanwhile; the closed book then turns the report into nothing.
std::shared_ptr<SessionTracker> published_tracker() {
  std::lock_guard lock(g_tracker_slot_lock);
  return g_tracker_slot;
}

// The envelope is enqueued under the lock, so the updates of two threads reach the transport in
// the order in which they changed the book. `changed` is set under the same lock, so the keeper
// cannot miss it between testing it and going to sleep.
template <typename Step>
void with_session_tracker(SessionTracker& tracker, Step step) {
  {
    std::lock_guard lock(tracker.lock);
    if (tracker.book.closed) return;
    const std::vector<SessionUpdate> updates = step(tracker.book, tracker.now());
    if (!updates.empty() && tracker.transport) tracker.transport->enqueue_envelope(session_envelope(updates));
    tracker.book.changed = true;
  }
  tracker.wake.notify_all();
}

}  // namespace

// Returns at most one closing update. For a visible window the sign is a jump between the two
// clocks, for a hidden one the time since it was hidden. It measures from the last call, so it has
// to come before any other change made to the book at `now`.
std::vector<SessionUpdate> session_tick(SessionBook& book, SessionNow now) {
  const SessionNow previous = book.last_tick;
  book.last_tick = now;
  if (!book.current) return {};
  std::optional<SessionUpdate> closing;
  if (!book.hidden_since) {
    const std::uint64_t wall = wall_since(previous.wall_ms, now.wall_ms);
    const std::uint64_t mono = mono_since(previous.mono, now.mono);
    // Wall time the monotonic clock did not see counts as sleep: 600 s on the wall against 30 s
    // monotonic leaves a gap of 570 s. A wall clock turned back gives 0 and no gap.
    const std::uint64_t gap = wall > mono ? wall - mono : 0;
    if (gap > grace_ms(book)) {
      // Puts the end where the sleep is taken to have begun: with the last tick at 1000 s, `now`
      // at 1600 s and a gap of 570 s, the session ends at 1030 s.
      closing = end_window_session(book, "exited", std::max(previous.wall_ms, now.wall_ms - gap));
    }
  } else if (hidden_for(*book.hidden_since, now) >= grace_ms(book)) {
    // The end is the moment of hiding and not `now`, so the hidden time does not lengthen the
    // session.
    closing = end_window_session(book, "exited", book.hidden_since->wall_ms);
  }
  if (!closing) return {};
  return {std::move(*closing)};
}

// A return within the grace goes on with the same session and its error count. A return after it
// gives two updates, the closing one of the old session and then the first one of the new.
std::vector<SessionUpdate> apply_window_shown(SessionBook& book, SessionNow now) {
  std::vector<SessionUpdate> updates = session_tick(book, now);
  book.visible = true;
  if (!book.current) {
    updates.push_back(start_window_session(book, now));
  } else {
    book.hidden_since.reset();
  }
  return updates;
}

std::vector<SessionUpdate> apply_window_hidden(SessionBook& book, SessionNow now) {
  std::vector<SessionUpdate> updates = session_tick(book, now);
  book.visible = false;
  // A repeated report keeps the first moment; moving it forward would stretch the grace.
  if (book.current && !book.hidden_since) book.hidden_since = now;
  return updates;
}

// Gives nothing only when the book is closed. `closing` holds a session the tick has just ended
// and is sent by itself, while `with_event` travels with the error event.
std::optional<ErrorUpdates> apply_error(SessionBook& book, bool unhandled, SessionNow now) {
  if (book.closed) return std::nullopt;
  ErrorUpdates result;
  result.closing = session_tick(book, now);
  book.changed = true;
  if (!unhandled) {
    // A handled error outside a session is counted nowhere, but a closing update from the tick
    // still goes out.
    if (!book.current) return result;
    CurrentSession& session = *book.current;
    session.errors = add_one_saturating(session.errors);
    SessionUpdate update;
    update.sid = session.sid;
    update.started_ms = session.start_ms;
    update.timestamp_ms = now.wall_ms;
    update.status = "ok";
    update.errors = session.errors;
    update.release = book.release;
    update.environment = book.environment;
    update.session_number = session.number;
    update.window_session = true;
    result.with_event.push_back(std::move(update));
    return result;
  }
  // A crash outside a session gets one of its own that begins and ends in a single update: init,
  // one error, 0 s. It never becomes book.current, so nothing has to close it later.
  if (!book.current) {
    book.counter = add_one_saturating(book.counter);
    SessionUpdate update;
    update.sid = ovik_kl::core::random_uuid_v4();
    update.started_ms = now.wall_ms;
    update.timestamp_ms = now.wall_ms;
    update.init = true;
    update.duration_s = 0.0;
    update.status = "crashed";
    update.errors = 1;
    update.release = book.release;
    update.environment = book.environment;
    update.session_number = book.counter;
    result.with_event.push_back(std::move(update));
    return result;
  }
  book.current->errors = add_one_saturating(book.current->errors);
  // Read before end_window_session, which clears hidden_since; the test for a new session below
  // needs the old answer.
  const bool hidden = book.hidden_since.has_value();
  const std::uint64_t end = hidden ? book.hidden_since->wall_ms : now.wall_ms;
  if (auto crashed = end_window_session(book, "crashed", end)) result.with_event.push_back(std::move(*crashed));
  // The program may live on after an unhandled error, so a visible window goes straight on in a
  // new session. A hidden one gets its next session when it is shown again.
  if (book.visible && !hidden) result.with_event.push_back(start_window_session(book, now));
  return result;
}

// A second call gives nothing, so the exit is reported once. A hidden session ends at its hiding
// here too, even if the grace has not run out.
std::vector<SessionUpdate> apply_session_close(SessionBook& book, SessionNow now) {
  if (book.closed) return {};
  std::vector<SessionUpdate> updates = session_tick(book, now);
  const std::uint64_t end = book.hidden_since ? book.hidden_since->wall_ms : now.wall_ms;
  if (auto exited = end_window_session(book, "exited", end)) updates.push_back(std::move(*exited));
  book.closed = true;
  return updates;
}

// No value means there is nothing to time and only a change matters. A visible session is due
// again after the refresh period, a hidden one after what is left of its grace, if that is sooner:
// a grace of 20 s with 15 s gone leaves 5 s.
std::optional<milliseconds> keeper_wait(const SessionBook& book, SessionNow now) {
  if (!book.current) return std::nullopt;
  const auto refresh = std::chrono::duration_cast<milliseconds>(kSessionRefresh);
  if (!book.hidden_since) return refresh;
  const std::uint64_t hidden = hidden_for(*book.hidden_since, now);
  const std::uint64_t grace = grace_ms(book);
  // Past the grace the wait is 0 instead of a wrapped number, and the next tick ends the session.
  const std::uint64_t remaining = hidden >= grace ? 0 : grace - hidden;
  return std::min(milliseconds(static_cast<std::int64_t>(std::min<std::uint64_t>(remaining, refresh.count()))),
                  refresh);
}

// One exception whose mechanism says handled is false makes the whole event unhandled, wherever it
// stands in the list; exceptions without a mechanism count as handled. The level matters only when
// there are no exceptions, so a "warning" that carries one is still counted.
ErrorCount classify_error_event(const json::object& event) {
  const json::array* values = nullptr;
  if (const json::value* exception = event.if_contains("exception"); exception != nullptr && exception->is_object()) {
    const json::value* list = exception->as_object().if_contains("values");
    if (list != nullptr && list->is_array()) values = &list->as_array();
  }
  if (values != nullptr && !values->empty()) {
    for (const json::value& value : *values) {
      if (!value.is_object()) continue;
      const json::value* mechanism = value.as_object().if_contains("mechanism");
      if (mechanism == nullptr || !mechanism->is_object()) continue;
      const json::value* handled = mechanism->as_object().if_contains("handled");
      if (handled != nullptr && *handled == false) return ErrorCount::unhandled;
    }
    return ErrorCount::handled;
  }
  const json::value* level = event.if_contains("level");
  if (level != nullptr && (*level == "error" || *level == "fatal")) return ErrorCount::handled;
  return ErrorCount::ignored;
}

// Neither publishes the tracker nor starts its thread; start_session_tracking adds both. last_tick
// gets the current time so that the first tick has a real moment to measure from.
std::shared_ptr<SessionTracker> make_session_tracker(std::shared_ptr<RunState> run, milliseconds grace,
                                                     std::string release, std::string environment,
                                                     std::shared_ptr<OutboxTransport> transport,
                                                     std::shared_ptr<TelemetryClock> clock) {
  auto tracker = std::make_shared<SessionTracker>();
  tracker->transport = std::move(transport);
  tracker->run = std::move(run);
  tracker->clock = std::move(clock);
  tracker->book.release = std::move(release);
  tracker->book.environment = std::move(environment);
  tracker->book.grace = grace;
  tracker->book.last_tick = tracker->now();
  return tracker;
}

void start_session_tracking(std::shared_ptr<RunState> run, milliseconds grace, std::string release,
                            std::string environment, std::shared_ptr<OutboxTransport> transport,
                            std::shared_ptr<TelemetryClock> clock) {
  auto tracker = make_session_tracker(std::move(run), grace, std::move(release), std::move(environment),
                                      std::move(transport), std::move(clock));
  {
    std::lock_guard lock(g_tracker_slot_lock);
    g_tracker_slot = tracker;
  }
  // Without its thread the grace is still checked at the next window change or error.
  (void)spawn_named(std::string(kSessionsThreadName), [tracker] { session_thread_main(tracker); });
}

void report_window_shown(SessionTracker& tracker) { with_session_tracker(tracker, apply_window_shown); }
void report_window_hidden(SessionTracker& tracker) { with_session_tracker(tracker, apply_window_hidden); }

// Before tracking starts and after it ends the slot is empty, and the report does nothing.
void report_window_shown() {
  if (auto tracker = published_tracker()) report_window_shown(*tracker);
}
void report_window_hidden() {
  if (auto tracker = published_tracker()) report_window_hidden(*tracker);
}

// Has to run on the thread that reports the event and before that event picks up its pending
// updates, because they are left in this thread's own list. An ignored event returns without
// touching the lock.
void record_event_in_session(SessionTracker& tracker, const json::object& event) {
  const ErrorCount count = classify_error_event(event);
  if (count == ErrorCount::ignored) return;
  // The reporting thread is never held up for long: a busy tracker loses this count.
  std::unique_lock lock(tracker.lock, std::defer_lock);
  const auto deadline = std::chrono::steady_clock::now() + kErrorLockBound;
  while (!lock.try_lock()) {
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) return;
    // The last pause ends at the bound, so the whole wait never passes it.
    std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(milliseconds(1), deadline - now));
  }
  std::optional<ErrorUpdates> updates = apply_error(tracker.book, count == ErrorCount::unhandled, tracker.now());
  if (!updates) return;
  std::vector<json::value> with_event;
  with_event.reserve(updates->with_event.size());
  for (const SessionUpdate& update : updates->with_event) with_event.push_back(session_update_json(update));
  // Done even when there are no updates, which clears whatever an earlier event on this thread
  // left behind.
  set_pending_session_updates(std::move(with_event));
  std::optional<OutboxEnvelopeGuard> guard;
  // Built while the lock is held and reset after the unlock, so the work of its destructor holds
  // up no other thread at the tracker.
  if (!updates->closing.empty() && tracker.transport) guard.emplace(tracker.transport, session_envelope(updates->closing));
  lock.unlock();
  guard.reset();
  tracker.wake.notify_all();
}

void record_event_in_session(const json::object& event) {
  if (auto tracker = published_tracker()) record_event_in_session(*tracker, event);
}

// The notice goes out even when there was nothing to send: the keeper's wait tests `closed`, and
// its next pass then ends the thread.
void close_session_tracker(SessionTracker& tracker) {
  {
    std::lock_guard lock(tracker.lock);
    if (!tracker.book.closed) {
      const std::vector<SessionUpdate> updates = apply_session_close(tracker.book, tracker.now());
      if (!updates.empty() && tracker.transport) tracker.transport->enqueue_envelope(session_envelope(updates));
    }
  }
  tracker.wake.notify_all();
}

// The slot is emptied first, so new reports find no tracker, and its lock is released before the
// tracker's is taken.
void end_session_tracking() {
  std::shared_ptr<SessionTracker> tracker;
  {
    std::lock_guard lock(g_tracker_slot_lock);
    tracker = std::move(g_tracker_slot);
  }
  if (tracker) close_session_tracker(*tracker);
}

bool is_sessions_thread() { return current_thread_name() == kSessionsThreadName; }

// The outer optional is empty when the book is closed and the thread should end; an empty inner
// one means a wait without a time limit. `memory` holds what was last written to the marker.
std::optional<std::optional<milliseconds>> session_keeper_pass(SessionTracker& tracker, KeeperMemory& memory) {
  std::unique_lock lock(tracker.lock);
  if (tracker.book.closed) return std::nullopt;
  const SessionNow now = tracker.now();
  const std::vector<SessionUpdate> updates = session_tick(tracker.book, now);
  // Cleared under the lock that the state below is read under; a later change sets it again and
  // cuts the next wait short.
  tracker.book.changed = false;
  const std::optional<milliseconds> wait = keeper_wait(tracker.book, now);
  std::optional<KeeperMemory> seen;
  if (const auto& session = tracker.book.current) {
    const bool hidden = tracker.book.hidden_since.has_value();
    seen = KeeperMemory{session->sid, hidden ? tracker.book.hidden_since->wall_ms : now.wall_ms, hidden};
  }
  std::optional<OutboxEnvelopeGuard> guard;
  if (!updates.empty() && tracker.transport) guard.emplace(tracker.transport, session_envelope(updates));
  lock.unlock();
  guard.reset();
  // The tracker's lock is released before the run state's is taken.
  if (seen && tracker.run && marker_needs_refresh(*seen, memory)) {
    // `memory` moves on only after success, so a failed write, or a session the marker does not
    // hold yet, is tried again on the next pass.
    if (refresh_session_end(*tracker.run, *seen->sid, *seen->end_ms, *seen->hidden)) memory = std::move(*seen);
  }
  return wait;
}

void session_thread_main(std::shared_ptr<SessionTracker> tracker) {
  KeeperMemory memory;
  for (;;) {
    const std::optional<std::optional<milliseconds>> wait = session_keeper_pass(*tracker, memory);
    if (!wait) return;
    std::unique_lock lock(tracker->lock);
    // The condition is tested under the lock before any sleep, so a change made between the end of
    // the pass and this point is not slept through.
    tracker->clock->wait_for(lock, tracker->wake, wait->value_or(milliseconds::max()),
                             [&] { return tracker->book.changed || tracker->book.closed; });
  }
}

}  // namespace tellvane
