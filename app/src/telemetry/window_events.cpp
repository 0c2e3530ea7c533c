/*
 * Turns a packed window event into at most one opened event and one session report. A table step
 * updates two flags of the shared telemetry state: `open` holds back a repeated opened event, and
 * `seen` holds back hidden reports until a shown one has been decided. The sinks run afterwards
 * from the returned decision, the opened event before the session report.
 */
#include "app/src/telemetry/window_events.hpp"

#include <mutex>

#include "app/src/telemetry/analytics.hpp"
#include "tellvane/client/src/session_tracker.hpp"

namespace zelto::telemetry {

namespace {

enum class Report { none, shown, hidden };

struct Decision {
  bool send_opened = false;
  Report report = Report::none;
};

// The table of the window tracking; `open` and `seen` are updated in place.
Decision decide(std::uint32_t event, bool& open, bool& seen) {
  // For example 65795 = 3 + 256 + 65536 unpacks to kind 3, first 1, second 1: a visible but
  // minimised window.
  const std::uint32_t kind = event & 0xFFu;
  const std::uint32_t first = (event >> 8) & 0xFFu;
  const std::uint32_t second = (event >> 16) & 0xFFu;
  Decision decision;
  const Report hidden_when_seen = seen ? Report::hidden : Report::none;
  switch (kind) {
    case 0:
      decision.send_opened = !open;
      open = true;
      seen = true;
      decision.report = Report::shown;
      break;
    case 1:
      open = false;
      decision.report = hidden_when_seen;
      break;
    case 2:
      // Focus changes leave `open` alone, so losing and regaining focus gives a hidden and a shown
      // report but no new opened event.
      if (first == 1) {
        seen = true;
        decision.report = Report::shown;
      } else {
        decision.report = hidden_when_seen;
      }
      break;
    case 3:
      // A state read can send the opened event, but it makes no shown report and does not set
      // `seen`.
      if (first == 1 && second == 0) {
        decision.send_opened = !open;
        open = true;
      } else if (first == 1 && second == 1) {
        open = false;
        decision.report = hidden_when_seen;
      } else if (first == 0 && (second == 0 || second == 1)) {
        open = false;
        decision.report = hidden_when_seen;
      } else if (first == 0) {
        // Not visible with minimised unknown: hidden is reported, yet `open` keeps its value, so a
        // later visible read does not send a second opened event.
        decision.report = hidden_when_seen;
      } else if (first != 1 && second == 1) {
        decision.report = hidden_when_seen;
      }
      break;
    default:
      break;
  }
  return decision;
}

}  // namespace

const WindowEventSinks& client_window_sinks() {
  static const WindowEventSinks sinks{
      [](AppEvent event) { send_app_event(std::move(event)); },
      [] { tellvane::report_window_shown(); },
      [] { tellvane::report_window_hidden(); },
  };
  return sinks;
}

void telemetry_window_event(TelemetryState& state, std::uint32_t event, const WindowEventSinks& sinks) {
  Decision decision;
  {
    const std::lock_guard lock(state.window_mutex);
    // Testing and setting the flags under one lock lets only one of two simultaneous shown events
    // find `open` false.
    decision = decide(event, state.window_open, state.window_seen);
  }
  // An empty sink is skipped, since calling an empty `std::function` throws.
  if (decision.send_opened && sinks.send) sinks.send(AppOpened{state.started_hidden});
  if (decision.report == Report::shown && sinks.shown) sinks.shown();
  if (decision.report == Report::hidden && sinks.hidden) sinks.hidden();
}

}  // namespace zelto::telemetry
