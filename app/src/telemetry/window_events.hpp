#pragma once
// The main window's visibility as the telemetry client learns it: "app_opened" each time
// the window comes in front of the user, and the shown and hidden reports that open and
// close window sessions. The window event is one 32-bit value: the kind in the low byte
// (0 shown, 1 hidden, 2 focus change, 3 state read), a first value in the next byte
// (focused; visible) and a second in the byte above (minimised); 0 no, 1 yes, 2 unknown.

#include <cstdint>
#include <functional>

#include "app/src/telemetry/app_event.hpp"
#include "app/src/telemetry/telemetry_state.hpp"

namespace zelto::telemetry {

/// Where the window events end: the usage event and the two session reports.
struct WindowEventSinks {
  std::function<void(AppEvent)> send;
  std::function<void()> shown;
  std::function<void()> hidden;
};

/// The program's sinks: `send_app_event`, `tellvane::report_window_shown` and
/// `tellvane::report_window_hidden`.
const WindowEventSinks& client_window_sinks();

/// Decides under the window-tracking lock, then, after releasing it, sends "app_opened"
/// when the window came into view and makes the session report.
void telemetry_window_event(TelemetryState& state, std::uint32_t event,
                            const WindowEventSinks& sinks = client_window_sinks());

}  // namespace zelto::telemetry
