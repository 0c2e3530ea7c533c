#pragma once
// Window sessions: a session begins when the window becomes visible, lives on while it
// stays visible or is hidden for less than the grace, and ends "exited" when the window
// stayed hidden for the grace, when the machine slept longer than the grace, or at
// shutdown; an unhandled error ends it "crashed" and handled errors are counted. The
// thread "tellvane-sessions" watches the grace and keeps the run marker's session end
// fresh. The book-keeping is a set of functions of the state and the time, so that the
// rules can be checked without waiting.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <boost/json/object.hpp>

#include "tellvane/client/src/session_update.hpp"
#include "tellvane/client/src/telemetry_clock.hpp"

namespace tellvane {

class OutboxTransport;
struct RunState;

inline constexpr std::string_view kSessionsThreadName = "tellvane-sessions";
inline constexpr std::chrono::seconds kSessionRefresh{30};
inline constexpr std::chrono::milliseconds kErrorLockBound{50};

/// One reading of both clocks.
struct SessionNow {
  std::uint64_t wall_ms = 0;
  std::chrono::milliseconds mono{0};
};

struct CurrentSession {
  std::string sid;
  std::uint64_t number = 0;
  std::uint64_t errors = 0;
  std::uint64_t start_ms = 0;
};

/// The window-session state; guarded by the tracker's lock.
struct SessionBook {
  std::string release;
  std::string environment;
  std::chrono::milliseconds grace{120000};
  SessionNow last_tick;
  std::optional<SessionNow> hidden_since;
  std::optional<CurrentSession> current;
  std::uint64_t counter = 0;
  bool visible = false;
  bool closed = false;
  bool changed = false;
};

/// Brings the book up to `now`: a visible session ends "exited" on a sleep gap longer
/// than the grace (at the moment of going to sleep), a hidden one once it has been
/// hidden for at least the grace (at the hide time). The closing update, if any.
std::vector<SessionUpdate> session_tick(SessionBook& book, SessionNow now);
std::vector<SessionUpdate> apply_window_shown(SessionBook& book, SessionNow now);
std::vector<SessionUpdate> apply_window_hidden(SessionBook& book, SessionNow now);

struct ErrorUpdates {
  /// The tick's closing update: its own envelope.
  std::vector<SessionUpdate> closing;
  /// Travels in the error event's envelope.
  std::vector<SessionUpdate> with_event;
};
std::optional<ErrorUpdates> apply_error(SessionBook& book, bool unhandled, SessionNow now);

/// The tick and the closing "exited" of the current session (at the hide time when
/// hidden); the book is closed afterwards.
std::vector<SessionUpdate> apply_session_close(SessionBook& book, SessionNow now);

/// How long the keeper sleeps after a pass: no limit without a session, 30 s while
/// visible, what remains of the grace (at most 30 s) while hidden.
std::optional<std::chrono::milliseconds> keeper_wait(const SessionBook& book, SessionNow now);

/// Whether an error event counts, and how: nothing, handled, or unhandled.
enum class ErrorCount { ignored, handled, unhandled };
ErrorCount classify_error_event(const boost::json::object& event);

struct SessionTracker {
  std::shared_ptr<OutboxTransport> transport;
  std::shared_ptr<RunState> run;
  std::shared_ptr<TelemetryClock> clock;
  std::mutex lock;
  std::condition_variable wake;
  SessionBook book;

  SessionNow now() const { return {clock->wall_ms(), clock->monotonic()}; }
};

/// A tracker at the clock's time; not yet published.
std::shared_ptr<SessionTracker> make_session_tracker(std::shared_ptr<RunState> run, std::chrono::milliseconds grace,
                                                     std::string release, std::string environment,
                                                     std::shared_ptr<OutboxTransport> transport,
                                                     std::shared_ptr<TelemetryClock> clock);

/// Publishes a new tracker in the process-wide slot and starts its thread.
void start_session_tracking(std::shared_ptr<RunState> run, std::chrono::milliseconds grace, std::string release,
                            std::string environment, std::shared_ptr<OutboxTransport> transport,
                            std::shared_ptr<TelemetryClock> clock = real_telemetry_clock());
void report_window_shown();
void report_window_hidden();
/// Counts an error event in the current session from the reporting thread: waits at most
/// 50 ms for the tracker, leaves the session updates for the event's envelope on the
/// thread.
void record_event_in_session(const boost::json::object& event);
/// Ends the current session "exited" and closes the tracker; its thread ends.
void end_session_tracking();
bool is_sessions_thread();

// The same on a given tracker.
void report_window_shown(SessionTracker& tracker);
void report_window_hidden(SessionTracker& tracker);
void record_event_in_session(SessionTracker& tracker, const boost::json::object& event);
void close_session_tracker(SessionTracker& tracker);

/// What the keeper last wrote into the marker.
struct KeeperMemory {
  std::optional<std::string> sid;
  std::optional<std::uint64_t> end_ms;
  std::optional<bool> hidden;
};

/// One pass of the keeper: tick, hand over the closing update, refresh the marker when
/// something changed. The wait before the next pass, or nothing once the tracker is
/// closed.
std::optional<std::optional<std::chrono::milliseconds>> session_keeper_pass(SessionTracker& tracker,
                                                                             KeeperMemory& memory);

/// The loop of "tellvane-sessions".
void session_thread_main(std::shared_ptr<SessionTracker> tracker);

}  // namespace tellvane
