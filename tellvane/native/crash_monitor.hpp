#pragma once
// The crash monitor: the same executable started with "--tellvane-crash-monitor".

#include <string>

namespace tellvane {

/// Runs the monitor for the socket path and dump path of its command line and gives
/// the process exit code. The dump server is not built yet: it answers 3, "the server
/// could not be created".
int crash_monitor_main(const std::string& socket_path, const std::string& dump_path);

}  // namespace tellvane
