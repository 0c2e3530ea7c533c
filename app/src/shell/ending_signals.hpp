#pragma once
// The signals that end the desktop program from outside, SIGTERM and SIGINT, watched on
// the main loop. Ending by a signal runs no destructor, so what the program would take
// away on a quit (the tray's frame files) is taken away here first, on the main thread
// and never inside a signal handler; then the signal ends the process as it would have
// without the watch.

#include <functional>

namespace zelto::shell {

/// From now on, the first SIGTERM or SIGINT runs `before_end` on the main loop's thread
/// (GLib's signal sources of the default main context), then puts back the signal's
/// action from before the watch and raises the signal again: the telemetry client's
/// handler, when it had one, marks the run as ended by a signal and ends it; the default
/// action ends it otherwise (and ends it too should that handler return). A signal that
/// is ignored when the watch starts stays ignored and unwatched. Main thread, once.
void watch_ending_signals(std::function<void()> before_end);

/// Ends the watch once the main loop has ended, when nothing would dispatch it any more:
/// the signals get back their actions from before it, so a signal during the quit ends
/// the program at once, as it did before the watch (what `before_end` removes then stays
/// for the next start). Nothing without a watch. Main thread.
void stop_watching_ending_signals();

}  // namespace zelto::shell
