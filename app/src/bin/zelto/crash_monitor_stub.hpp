#pragma once
// The crash-monitor switch at the start of a run. The tool carries no crash monitor of
// its own yet: a run that was not started as one goes on at once.

namespace zelto::cli {

/// When the process was started as the crash monitor of another process, it would run
/// as that monitor here and never return. This build has no monitor, so it always
/// returns and the run goes on.
void run_crash_monitor_if_asked();

}  // namespace zelto::cli
